/*
 * Keeps the map of open requests and the place counter in step under one mutex: whatever erases an
 * entry also gives up its ticket, unless the counter itself evicted it. Senders leave the map by
 * move and are used or destroyed after unlocking, because a woken waiter may call remove and need
 * the same mutex.
 */
#include "shell/app_state.h"

#include <algorithm>
#include <vector>

namespace kestavon::desktop {

PendingAccess::PendingAccess() : places_({1, kStrangers, kOnRecord}) {}

PendingAccess::Entered PendingAccess::insert(std::uint64_t id, std::string peer_key, bool on_record,
                                             rt::OneShotSender<session::AccessDecision> answer) {
    // Sent and released outside the lock: either wakes a waiter.
    std::vector<rt::OneShotSender<session::AccessDecision>> busy;
    std::optional<Entry> replaced;
    Entered entered;
    {
        std::lock_guard lock(m_);
        if (auto it = entries_.find(id); it != entries_.end()) {
            // Frees the old place before admit counts: with three strangers open, one of them
            // re-entering its id leaves two, so nobody else is evicted.
            places_.release(it->second.ticket);
            replaced.emplace(std::move(it->second));
            entries_.erase(it);
        }
        using Pool = rt::ContestedPlaces::Pool;
        auto admitted = places_.admit(peer_key, peer_key, on_record ? Pool::Known : Pool::Strangers);
        for (const auto& e : admitted.evicted) {
            const auto it = std::find_if(entries_.begin(), entries_.end(),
                                         [&](const auto& entry) { return entry.second.ticket == e.ticket; });
            if (it == entries_.end()) continue;
            busy.push_back(std::move(it->second.answer));
            entered.withdrawn.push_back({it->first, e.cause, e.first});
            entries_.erase(it);
        }
        // The caps are constants above zero: there is always a place.
        entered.token = admitted.ticket.value_or(0);
        entries_.emplace(id, Entry{entered.token, std::move(answer)});
    }
    for (auto& sender : busy) (void)sender.send(session::AccessDecision::busy());
    return entered;
}

std::optional<rt::OneShotSender<session::AccessDecision>> PendingAccess::take(std::uint64_t id) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // Hands the sender to the caller, who answers without the lock; the waiter's own remove then
    // finds no entry and returns false.
    auto answer = std::move(it->second.answer);
    places_.release(it->second.ticket);
    entries_.erase(it);
    return answer;
}

bool PendingAccess::remove(std::uint64_t id, std::uint64_t token) {
    // Declared before the lock, so it is destroyed after it: the sender inside goes away with the
    // mutex already free.
    std::optional<Entry> removed;
    std::lock_guard lock(m_);
    const auto it = entries_.find(id);
    // If id 7 was entered with ticket 1 and again with ticket 2, remove(7, 1) stops here and
    // leaves the second request open.
    if (it == entries_.end() || it->second.ticket != token) return false;
    places_.release(it->second.ticket);
    removed.emplace(std::move(it->second));
    entries_.erase(it);
    return true;
}

std::size_t PendingAccess::size() const {
    std::lock_guard lock(m_);
    return entries_.size();
}

bool PendingAccess::contains(std::uint64_t id) const {
    std::lock_guard lock(m_);
    return entries_.contains(id);
}

}  // namespace kestavon::desktop

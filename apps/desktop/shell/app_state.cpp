#include "shell/app_state.h"

#include <algorithm>
#include <vector>

namespace kestavon::desktop {

PendingAccess::Entered PendingAccess::insert(std::uint64_t id, std::string peer_key,
                                             rt::OneShotSender<session::AccessDecision> answer) {
    // Released outside the lock: dropping a sender wakes its waiter.
    std::vector<Entry> replaced;
    std::lock_guard lock(m_);
    std::vector<std::uint64_t> same_peer;
    std::size_t others = 0;
    for (const auto& [key, entry] : entries_) {
        if (key == id) continue;
        if (entry.peer_key == peer_key) {
            same_peer.push_back(key);
        } else {
            ++others;
        }
    }
    if (others >= kTotal) return {Admission::Full, 0, {}};
    Entered entered{Admission::Admitted, 0, {}};
    // The peer's older requests give way to the newest: a controller that
    // asks again while its first request waits has given up on that one.
    // Oldest first, so that at most kPerPeer - 1 of them stay besides the new one.
    std::sort(same_peer.begin(), same_peer.end(), [this](std::uint64_t a, std::uint64_t b) {
        return entries_.at(a).token < entries_.at(b).token;
    });
    const std::size_t keep = kPerPeer - 1;
    for (std::size_t i = 0; i + keep < same_peer.size(); ++i) {
        auto it = entries_.find(same_peer[i]);
        replaced.push_back(std::move(it->second));
        entries_.erase(it);
        entered.withdrawn.push_back(same_peer[i]);
    }
    if (auto it = entries_.find(id); it != entries_.end()) {
        replaced.push_back(std::move(it->second));
        entries_.erase(it);
    }
    entered.token = ++last_token_;
    entries_.emplace(id, Entry{std::move(peer_key), entered.token, std::move(answer)});
    return entered;
}

std::optional<rt::OneShotSender<session::AccessDecision>> PendingAccess::take(std::uint64_t id) {
    std::lock_guard lock(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    auto answer = std::move(it->second.answer);
    entries_.erase(it);
    return answer;
}

bool PendingAccess::remove(std::uint64_t id, std::uint64_t token) {
    std::optional<Entry> removed;
    std::lock_guard lock(m_);
    const auto it = entries_.find(id);
    if (it == entries_.end() || it->second.token != token) return false;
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

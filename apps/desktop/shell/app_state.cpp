#include "shell/app_state.h"

#include <algorithm>

namespace kestavon::desktop {

PendingAccess::Entered PendingAccess::insert(std::uint64_t id, std::string peer_key,
                                             rt::OneShotSender<core::AccessDecision> answer) {
    std::optional<Entry> replaced;  // released outside the lock
    std::lock_guard lock(m_);
    std::size_t others = 0;
    std::size_t same_peer = 0;
    for (const auto& [key, entry] : entries_) {
        if (key == id) continue;
        ++others;
        if (entry.peer_key == peer_key) ++same_peer;
    }
    if (same_peer >= kPerPeer) return {Admission::PeerHasOne, 0};
    if (others >= kTotal) return {Admission::Full, 0};
    if (auto it = entries_.find(id); it != entries_.end()) {
        replaced.emplace(std::move(it->second));
        entries_.erase(it);
    }
    const std::uint64_t token = ++last_token_;
    entries_.emplace(id, Entry{std::move(peer_key), token, std::move(answer)});
    return {Admission::Admitted, token};
}

std::optional<rt::OneShotSender<core::AccessDecision>> PendingAccess::take(std::uint64_t id) {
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

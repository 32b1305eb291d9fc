#include "session/frame_budget.h"

#include <algorithm>
#include <mutex>

namespace kestavon::session {

FrameBudget::FrameBudget(std::size_t limit) : s_(std::make_shared<State>(limit)) {}

FrameBudget::Ticket FrameBudget::join() {
    std::lock_guard lock(s_->m);
    const Ticket t = s_->next++;
    s_->readers.insert(t);
    return t;
}

void FrameBudget::leave(Ticket ticket, std::size_t bytes) {
    rt::detail::Wakeups woken;  // completes after the lock is released
    std::lock_guard lock(s_->m);
    s_->readers.erase(ticket);
    s_->held -= std::min(bytes, s_->held);
    // Room, or another reader that is now the oldest.
    woken.add_all(s_->waiters);
}

asio::awaitable<void> FrameBudget::room(Ticket ticket) {
    State& s = *s_;
    auto ready = [&s, ticket] {
        return s.held < s.limit || (!s.readers.empty() && *s.readers.begin() == ticket);
    };
    // Every waiter is woken when a reader leaves; those that still find no
    // room wait again, so a departure lets in only as many as fit.
    for (;;) {
        co_await rt::detail::park(s_, s.m, s.waiters, 0, nullptr, ready);
        std::lock_guard lock(s.m);
        if (ready()) co_return;
    }
}

void FrameBudget::add(std::size_t bytes) {
    std::lock_guard lock(s_->m);
    s_->held += bytes;
    s_->peak = std::max(s_->peak, s_->held);
}

std::size_t FrameBudget::held() const {
    std::lock_guard lock(s_->m);
    return s_->held;
}

std::size_t FrameBudget::peak() const {
    std::lock_guard lock(s_->m);
    return s_->peak;
}

}  // namespace kestavon::session

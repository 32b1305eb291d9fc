#include "runtime/async_mutex.h"

namespace kestavon::rt {

struct AsyncMutex::State final : detail::GuardedWaitOwner {
    bool locked = false;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncMutexGuard> AsyncMutex::lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    State& s = *state_;
    // Either taken at once under the state's mutex or handed over by release().
    co_await detail::park(state_, s.m, s.waiters, 0, nullptr, [&s] {
        if (s.locked) return false;
        s.locked = true;
        return true;
    });
    co_return AsyncMutexGuard(this);
}

std::optional<AsyncMutexGuard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->m);
    if (state_->locked || !state_->waiters.empty()) return std::nullopt;
    state_->locked = true;
    return AsyncMutexGuard(this);
}

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(state_->m);
    return state_->locked;
}

void AsyncMutex::release() {
    std::unique_lock lock(state_->m);
    if (state_->waiters.empty()) {
        state_->locked = false;
        return;
    }
    // The lock passes straight to the first waiter: it stays locked.
    auto next = state_->waiters.pop_front();
    lock.unlock();
    next.op->complete({});
}

void AsyncMutexGuard::unlock() {
    if (auto m = std::exchange(mutex_, nullptr)) m->release();
}

}  // namespace kestavon::rt

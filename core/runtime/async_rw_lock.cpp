/*
 * Admits any number of readers or one writer, with the counts and the wait queue guarded by one
 * mutex in a shared state. An acquire first tries without waiting, then parks; a release or a
 * cancelled wait runs grant(), which updates the state for each waiter it admits. Guards pair
 * every admission with one release.
 */
#include "runtime/async_rw_lock.h"

namespace kestavon::rt {

namespace {
constexpr int kRead = 0;
constexpr int kWrite = 1;
}  // namespace

struct AsyncRwLock::State final : detail::GuardedWaitOwner {
    // Never both in use: readers > 0 implies writer is false, and the reverse.
    std::size_t readers = 0;
    bool writer = false;

    // Lets in whoever is now allowed from the front of the queue. Runs under m;
    // the woken are completed once the caller has unlocked.
    void grant(detail::Wakeups& woken) {
        // With the lock free and read, read, write, read queued, the first two enter (readers = 2)
        // and the writer stops the loop. The second release_read() admits the writer, and
        // release_write() the last reader.
        while (const auto* front = waiters.front()) {
            if (front->kind == kWrite) {
                if (writer || readers > 0) return;
                writer = true;
                woken.add(waiters.pop_front().op);
                return;
            }
            if (writer) return;
            ++readers;
            woken.add(waiters.pop_front().op);
        }
    }

    void cancel_waiter(std::uint64_t id) override {
        detail::Wakeups woken;
        std::lock_guard lock(m);
        auto e = waiters.remove(id);
        // The waiter was already granted and popped, so its admission stands.
        if (!e.op) return;
        woken.add(std::move(e.op), asio::error::operation_aborted);
        // A writer leaving the front may let the readers behind it in.
        grant(woken);
    }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}

asio::awaitable<AsyncReadGuard> AsyncRwLock::read() {
    if (auto g = try_read()) co_return std::move(*g);
    State& s = *state_;
    co_await detail::park(state_, s.m, s.waiters, kRead, nullptr, [&s] {
        // Checked again because the state may have changed since try_read() dropped the mutex.
        if (s.writer || !s.waiters.empty()) return false;
        ++s.readers;
        return true;
    });
    // The reader is already counted, by the check above or by grant(), so the guard only takes
    // over the release.
    co_return AsyncReadGuard(this);
}

asio::awaitable<AsyncWriteGuard> AsyncRwLock::write() {
    if (auto g = try_write()) co_return std::move(*g);
    State& s = *state_;
    co_await detail::park(state_, s.m, s.waiters, kWrite, nullptr, [&s] {
        if (s.writer || s.readers > 0 || !s.waiters.empty()) return false;
        s.writer = true;
        return true;
    });
    co_return AsyncWriteGuard(this);
}

std::optional<AsyncReadGuard> AsyncRwLock::try_read() {
    std::lock_guard lock(state_->m);
    if (state_->writer || !state_->waiters.empty()) return std::nullopt;
    ++state_->readers;
    return AsyncReadGuard(this);
}

std::optional<AsyncWriteGuard> AsyncRwLock::try_write() {
    std::lock_guard lock(state_->m);
    if (state_->writer || state_->readers > 0 || !state_->waiters.empty()) return std::nullopt;
    state_->writer = true;
    return AsyncWriteGuard(this);
}

void AsyncRwLock::release_read() {
    // Declared before the lock so that it is destroyed after the mutex is released.
    detail::Wakeups woken;
    std::lock_guard lock(state_->m);
    // While readers remain, the front waiter can only be a writer, which must wait for zero.
    if (--state_->readers == 0) state_->grant(woken);
}

void AsyncRwLock::release_write() {
    detail::Wakeups woken;
    std::lock_guard lock(state_->m);
    state_->writer = false;
    state_->grant(woken);
}

AsyncReadGuard& AsyncReadGuard::operator=(AsyncReadGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}
void AsyncReadGuard::unlock() {
    // Clearing lock_ first makes a second unlock() or the destructor a no-op.
    if (auto l = std::exchange(lock_, nullptr)) l->release_read();
}

AsyncWriteGuard& AsyncWriteGuard::operator=(AsyncWriteGuard&& o) noexcept {
    if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
}
void AsyncWriteGuard::unlock() {
    if (auto l = std::exchange(lock_, nullptr)) l->release_write();
}

}  // namespace kestavon::rt

#pragma once
// An asynchronous mutex for coroutines: waiters queue in arrival order and the
// lock is handed to the first of them on release, so nobody barges ahead.
//
// A waiter cancelled while queued leaves the queue without taking the lock; a
// waiter that was handed the lock just before its cancellation arrived still
// receives the guard, and the guard releases the lock when dropped (for
// example as the losing side of a time limit). The lock is never held by a
// cancelled waiter and never lost.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.h"

namespace kestavon::rt {

class AsyncMutex;

// Holds the lock until destroyed, moved from or unlock()ed.
class [[nodiscard]] AsyncMutexGuard {
public:
    AsyncMutexGuard() = default;
    AsyncMutexGuard(AsyncMutexGuard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
    AsyncMutexGuard& operator=(AsyncMutexGuard&& o) noexcept {
        if (this != &o) {
            unlock();
            mutex_ = std::exchange(o.mutex_, nullptr);
        }
        return *this;
    }
    ~AsyncMutexGuard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    void unlock();

private:
    friend class AsyncMutex;
    explicit AsyncMutexGuard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
public:
    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Throws asio::system_error(operation_aborted) when
    // cancelled while waiting; the lock is then not held.
    asio::awaitable<AsyncMutexGuard> lock();
    std::optional<AsyncMutexGuard> try_lock();
    bool is_locked() const;

private:
    friend class AsyncMutexGuard;
    struct State;
    void release();
    std::shared_ptr<State> state_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class Locked {
public:
    class [[nodiscard]] Guard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class Locked;
        Guard(AsyncMutexGuard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncMutexGuard guard_;
        T* value_;
    };

    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
    std::optional<Guard> try_lock() {
        auto g = mutex_.try_lock();
        if (!g) return std::nullopt;
        return Guard(std::move(*g), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace kestavon::rt

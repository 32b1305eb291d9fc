#pragma once
// An asynchronous read-write lock for coroutines. Many readers or one writer.
// Fair in arrival order: once a writer waits, later readers queue behind it,
// so writers are not starved; readers queued together are let in together.
//
// Cancellation behaves as with AsyncMutex: a waiter cancelled while queued
// leaves without the lock (and readers behind a cancelled writer move on); a
// waiter handed the lock just before its cancellation still gets the guard.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.h"

namespace kestavon::rt {

class AsyncRwLock;

class [[nodiscard]] AsyncReadGuard {
public:
    AsyncReadGuard() = default;
    AsyncReadGuard(AsyncReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    AsyncReadGuard& operator=(AsyncReadGuard&& o) noexcept;
    ~AsyncReadGuard() { unlock(); }
    bool owns_lock() const { return lock_ != nullptr; }
    void unlock();

private:
    friend class AsyncRwLock;
    explicit AsyncReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
};

class [[nodiscard]] AsyncWriteGuard {
public:
    AsyncWriteGuard() = default;
    AsyncWriteGuard(AsyncWriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    AsyncWriteGuard& operator=(AsyncWriteGuard&& o) noexcept;
    ~AsyncWriteGuard() { unlock(); }
    bool owns_lock() const { return lock_ != nullptr; }
    void unlock();

private:
    friend class AsyncRwLock;
    explicit AsyncWriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
};

class AsyncRwLock {
public:
    AsyncRwLock();
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Throw asio::system_error(operation_aborted) when cancelled while waiting.
    asio::awaitable<AsyncReadGuard> read();
    asio::awaitable<AsyncWriteGuard> write();
    std::optional<AsyncReadGuard> try_read();
    std::optional<AsyncWriteGuard> try_write();

private:
    friend class AsyncReadGuard;
    friend class AsyncWriteGuard;
    struct State;
    void release_read();
    void release_write();
    std::shared_ptr<State> state_;
};

// A value that is only reached through an AsyncRwLock.
template <class T>
class RwLocked {
public:
    class [[nodiscard]] ReadGuard {
    public:
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        ReadGuard(AsyncReadGuard g, const T* v) : guard_(std::move(g)), value_(v) {}
        AsyncReadGuard guard_;
        const T* value_;
    };
    class [[nodiscard]] WriteGuard {
    public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        friend class RwLocked;
        WriteGuard(AsyncWriteGuard g, T* v) : guard_(std::move(g)), value_(v) {}
        AsyncWriteGuard guard_;
        T* value_;
    };

    template <class... Args>
    explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    asio::awaitable<ReadGuard> read() { co_return ReadGuard(co_await lock_.read(), &value_); }
    asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }
    std::optional<ReadGuard> try_read() {
        auto g = lock_.try_read();
        if (!g) return std::nullopt;
        return ReadGuard(std::move(*g), &value_);
    }
    std::optional<WriteGuard> try_write() {
        auto g = lock_.try_write();
        if (!g) return std::nullopt;
        return WriteGuard(std::move(*g), &value_);
    }

private:
    AsyncRwLock lock_;
    T value_;
};

}  // namespace kestavon::rt

#pragma once
// A watched value: the sender replaces it, every receiver can read the latest
// one at any time and wait until it changes. Intermediate values a receiver
// did not look at are skipped; only the latest counts.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/wait_list.h"
#include "runtime/result.h"

namespace kestavon::rt {

// The watch's sender is gone: the value will not change any more.
struct WatchClosed {};

namespace detail {
template <class T>
struct WatchState final : GuardedWaitOwner {
    template <class... A>
    explicit WatchState(A&&... a) : value(std::forward<A>(a)...) {}
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
};
}  // namespace detail

template <class T>
class WatchReceiver {
public:
    // A copy of the latest value.
    T get() const {
        std::lock_guard lock(s_->m);
        return s_->value;
    }
    // A copy of the latest value, which then counts as seen.
    T get_and_mark_seen() {
        std::lock_guard lock(s_->m);
        seen_ = s_->version;
        return s_->value;
    }
    // True when a value arrived that this receiver has not marked seen.
    bool has_changed() const {
        std::lock_guard lock(s_->m);
        return s_->version != seen_;
    }

    // Waits until a value arrives that this receiver has not seen, and marks
    // it seen. Fails with WatchClosed when the sender is gone and nothing new
    // is left. Throws asio::system_error(operation_aborted) when cancelled.
    asio::awaitable<Result<void, WatchClosed>> changed() {
        auto& s = *s_;
        co_await detail::park(s_, s.m, s.waiters, 0, nullptr,
                              [&] { return s.version != seen_ || !s.sender_alive; });
        std::lock_guard lock(s.m);
        if (s.version == seen_) co_return err(WatchClosed{});
        seen_ = s.version;
        co_return ok<WatchClosed>();
    }

private:
    template <class U>
    friend class WatchSender;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        seen_ = s_->version;
    }
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
public:
    template <class... A>
    explicit WatchSender(A&&... initial)
        : s_(std::make_shared<detail::WatchState<T>>(std::forward<A>(initial)...)) {}
    WatchSender(WatchSender&& o) noexcept : s_(std::move(o.s_)) {}
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    WatchSender& operator=(const WatchSender&) = delete;
    ~WatchSender() { close(); }

    void send(T value) {
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        s_->value = std::move(value);
        ++s_->version;
        woken.add_all(s_->waiters);
    }
    // Changes the value in place under the watch's lock; `f` must not block.
    template <class F>
    void modify(F&& f) {
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        f(s_->value);
        ++s_->version;
        woken.add_all(s_->waiters);
    }
    T get() const {
        std::lock_guard lock(s_->m);
        return s_->value;
    }
    // A receiver for which the current value counts as seen.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

private:
    void close() {
        if (!s_) return;
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        s_->sender_alive = false;
        woken.add_all(s_->waiters);
    }
    std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace kestavon::rt

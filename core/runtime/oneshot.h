#pragma once
// A one-shot channel: one value, sent once, received once. A receiver whose
// sender goes away without sending learns so (SenderDropped); a sender whose
// receiver is gone gets its value back from send().

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/detail/wait_list.h"
#include "runtime/result.h"

namespace kestavon::rt {

// The one-shot's sender went away without sending.
struct SenderDropped {};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

namespace detail {
template <class T>
struct OneShotState final : GuardedWaitOwner {
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { drop(); }

    // Delivers the value, or hands it back when the receiver is gone. The
    // sender is used up either way.
    Result<void, T> send(T value) {
        auto s = std::move(s_);
        detail::Wakeups woken;
        std::lock_guard lock(s->m);
        s->sender_alive = false;
        if (!s->receiver_alive) return err(std::move(value));
        s->value.emplace(std::move(value));
        woken.add_all(s->waiters);
        return ok<T>();
    }

    // True once the receiver is gone.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return !s_->receiver_alive;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    void drop() {
        if (!s_) return;
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        s_->sender_alive = false;
        woken.add_all(s_->waiters);
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&& o) noexcept : s_(std::move(o.s_)) {}
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { drop(); }

    // Waits for the value. Throws asio::system_error(operation_aborted) when
    // cancelled; a value that arrives later stays for the next call.
    asio::awaitable<Result<T, SenderDropped>> receive() {
        auto& s = *s_;
        co_await detail::park(s_, s.m, s.waiters, 0, nullptr, [&] { return s.value || !s.sender_alive; });
        co_return take();
    }

    // Never waits: nullopt while the value has not arrived and can still come.
    std::optional<Result<T, SenderDropped>> try_receive() {
        std::lock_guard lock(s_->m);
        if (!s_->value && s_->sender_alive) return std::nullopt;
        return take_locked();
    }

    // Refuses the value from now on; the sender's send() hands it back.
    void close() {
        std::lock_guard lock(s_->m);
        s_->receiver_alive = false;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    Result<T, SenderDropped> take() {
        std::lock_guard lock(s_->m);
        return take_locked();
    }
    Result<T, SenderDropped> take_locked() {
        if (!s_->value) return err(SenderDropped{});
        T v = std::move(*s_->value);
        s_->value.reset();
        return v;
    }
    void drop() {
        if (!s_) return;
        std::optional<T> unreceived;  // destroyed outside the lock
        std::lock_guard lock(s_->m);
        s_->receiver_alive = false;
        unreceived.swap(s_->value);
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace kestavon::rt

#pragma once
// A bounded multi-producer channel for coroutines.
//
// Why not asio's concurrent_channel: in asio 1.22 closing one discards what is
// still buffered, and a channel here closes when its last Sender goes away,
// which must not lose the items already sent. This channel closes for new
// sends when every Sender is gone (or close() is called) and hands out what it
// holds before reporting the end.
//
// - send() waits for room; try_send() never waits (for queues that drop when
//   full, such as a frame queue).
// - Values are handed over directly to a waiting receiver, and a waiting
//   sender's value is moved into the queue the moment room appears, so a wait
//   that is cancelled either did its transfer completely or not at all.
// - When every Receiver is gone, sends fail with Closed and the queue is
//   dropped.

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/detail/wait_list.h"
#include "runtime/result.h"

namespace kestavon::rt {

enum class SendError {
    Full,    // try_send only: no room right now
    Closed,  // no receiver will ever take the value
};

enum class TryReceiveError {
    Empty,   // nothing queued right now
    Closed,  // nothing queued and nothing will come
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState final : GuardedWaitOwner {
    static constexpr int kSender = 0;
    static constexpr int kReceiver = 1;

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    const std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 0;
    std::size_t receivers = 0;
    bool closed = false;  // no new values accepted

    // A parked sender's slot: the value it wants to send.
    struct SendSlot {
        std::optional<T> value;
        bool delivered = false;
    };
    // A parked receiver's slot: filled with the value handed to it.
    struct RecvSlot {
        std::optional<T> value;
    };

    // Under m: takes one value off the queue and moves the first parked
    // sender's value into the room that leaves.
    std::optional<T> pop_locked(Wakeups& woken) {
        if (items.empty()) return std::nullopt;
        std::optional<T> v(std::move(items.front()));
        items.pop_front();
        auto s = waiters.pop_first(kSender);
        if (s.op) {
            auto* slot = static_cast<SendSlot*>(s.slot);
            items.push_back(std::move(*slot->value));
            slot->delivered = true;
            woken.add(std::move(s.op));
        }
        return v;
    }

    // Under m: gives the value to a parked receiver or queues it when there is
    // room. Returns false when neither is possible.
    bool offer_locked(T& value, Wakeups& woken) {
        auto r = waiters.pop_first(kReceiver);
        if (r.op) {
            static_cast<RecvSlot*>(r.slot)->value.emplace(std::move(value));
            woken.add(std::move(r.op));
            return true;
        }
        if (items.size() < capacity) {
            items.push_back(std::move(value));
            return true;
        }
        return false;
    }

    void close_locked(Wakeups& woken) {
        closed = true;
        // Parked senders can no longer deliver; parked receivers imply an empty
        // queue, so they learn the end now.
        woken.add_all(waiters);
    }
};

}  // namespace detail

// Creates a channel that holds up to `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits for room. Fails with Closed (and the value is dropped) when no
    // receiver is left. Throws asio::system_error(operation_aborted) when
    // cancelled while waiting; the value was then not sent.
    asio::awaitable<Result<void, SendError>> send(T value) {
        using State = detail::ChannelState<T>;
        State& s = *s_;
        detail::Wakeups woken;
        {
            std::lock_guard lock(s.m);
            if (s.closed) co_return err(SendError::Closed);
            if (s.offer_locked(value, woken)) co_return ok<SendError>();
        }
        typename State::SendSlot slot;
        slot.value.emplace(std::move(value));
        co_await detail::park(s_, s.m, s.waiters, State::kSender, &slot, [&] {
            if (s.closed) return true;
            if (s.offer_locked(*slot.value, woken)) {
                slot.delivered = true;
                return true;
            }
            return false;
        });
        woken.flush();
        if (!slot.delivered) co_return err(SendError::Closed);
        co_return ok<SendError>();
    }

    // Never waits: Full when there is no room, Closed when nobody receives.
    Result<void, SendError> try_send(T value) {
        detail::Wakeups woken;
        {
            std::lock_guard lock(s_->m);
            if (s_->closed) return err(SendError::Closed);
            if (!s_->offer_locked(value, woken)) return err(SendError::Full);
        }
        return ok<SendError>();
    }

    // True once no receiver is left or the channel was closed.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->closed;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0 && !s_->closed) s_->close_locked(woken);
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            detach();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { detach(); }

    // The next value; nullopt once the channel is closed and empty. Throws
    // asio::system_error(operation_aborted) when cancelled while waiting; no
    // value is lost then (a value handed over just before is still returned).
    asio::awaitable<std::optional<T>> receive() {
        using State = detail::ChannelState<T>;
        State& s = *s_;
        detail::Wakeups woken;
        {
            std::lock_guard lock(s.m);
            if (auto v = s.pop_locked(woken)) co_return v;
            if (s.closed) co_return std::nullopt;
        }
        typename State::RecvSlot slot;
        co_await detail::park(s_, s.m, s.waiters, State::kReceiver, &slot, [&] {
            if (auto v = s.pop_locked(woken)) {
                slot.value = std::move(v);
                return true;
            }
            return s.closed;
        });
        woken.flush();
        co_return std::move(slot.value);
    }

    Result<T, TryReceiveError> try_receive() {
        detail::Wakeups woken;
        std::optional<T> v;
        {
            std::lock_guard lock(s_->m);
            v = s_->pop_locked(woken);
            if (!v) return err(s_->closed ? TryReceiveError::Closed : TryReceiveError::Empty);
        }
        return std::move(*v);
    }

    // Stops new sends; what is queued can still be received.
    void close() {
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        if (!s_->closed) s_->close_locked(woken);
    }

    std::size_t size() const {
        std::lock_guard lock(s_->m);
        return s_->items.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
    }
    void detach() {
        if (!s_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        if (--s_->receivers == 0) {
            if (!s_->closed) s_->close_locked(woken);
            dropped.swap(s_->items);
        }
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    assert(capacity >= 1);
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kestavon::rt

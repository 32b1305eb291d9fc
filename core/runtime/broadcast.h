#pragma once
// A broadcast channel: every receiver sees every value sent after it
// subscribed, as long as it keeps up. The channel keeps the last `capacity`
// values; a receiver that falls further behind is told how many it missed
// (Lagged) and then continues with the oldest value still kept. Sending never
// waits.
//
// Values are copied out to each receiver, so T must be copyable. The channel
// ends (Closed) for a receiver once every Sender is gone and it has read all
// that is kept.

#include <asio/awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/detail/wait_list.h"
#include "runtime/result.h"

namespace kestavon::rt {

class BroadcastError {
public:
    enum class Kind { Lagged, Closed, Empty };
    static BroadcastError lagged(std::uint64_t missed) { return {Kind::Lagged, missed}; }
    static BroadcastError closed() { return {Kind::Closed, 0}; }
    static BroadcastError empty() { return {Kind::Empty, 0}; }

    Kind kind() const { return kind_; }
    bool is_lagged() const { return kind_ == Kind::Lagged; }
    bool is_closed() const { return kind_ == Kind::Closed; }
    // Lagged: how many values this receiver will never see.
    std::uint64_t missed() const { return missed_; }

private:
    BroadcastError(Kind k, std::uint64_t m) : kind_(k), missed_(m) {}
    Kind kind_;
    std::uint64_t missed_;
};

namespace detail {
template <class T>
struct BroadcastState final : GuardedWaitOwner {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::deque<T> kept;          // values first_seq() .. next_seq-1
    std::uint64_t next_seq = 0;  // sequence number of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;

    std::uint64_t first_seq() const { return next_seq - kept.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    // A channel keeping the last `capacity` values (at least 1).
    explicit BroadcastSender(std::size_t capacity)
        : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        assert(capacity >= 1);
        s_->senders = 1;
    }
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    BroadcastSender(BroadcastSender&& o) noexcept : s_(std::move(o.s_)) {}
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BroadcastSender() {
        if (!s_) return;
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        if (--s_->senders == 0) woken.add_all(s_->waiters);
    }

    // Keeps the value for the receivers and wakes those waiting. Returns how
    // many receivers exist (0: nobody will see it).
    std::size_t send(T value) {
        detail::Wakeups woken;
        std::lock_guard lock(s_->m);
        s_->kept.push_back(std::move(value));
        if (s_->kept.size() > s_->capacity) s_->kept.pop_front();
        ++s_->next_seq;
        woken.add_all(s_->waiters);
        return s_->receivers;
    }

    // A receiver that sees the values sent from now on.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            detach();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { detach(); }

    // The next value; Lagged once when values were missed (the next call
    // returns the oldest kept value), Closed at the end. Throws
    // asio::system_error(operation_aborted) when cancelled while waiting;
    // nothing is consumed then.
    asio::awaitable<Result<T, BroadcastError>> receive() {
        for (;;) {
            auto r = try_receive();
            if (r.ok() || !(r.error().kind() == BroadcastError::Kind::Empty)) co_return r;
            auto& s = *s_;
            co_await detail::park(s_, s.m, s.waiters, 0, nullptr,
                                  [&] { return s.next_seq != next_ || s.senders == 0; });
        }
    }

    // Never waits: Empty when nothing new has arrived.
    Result<T, BroadcastError> try_receive() {
        std::lock_guard lock(s_->m);
        const auto first = s_->first_seq();
        if (next_ < first) {
            const auto missed = first - next_;
            next_ = first;
            return err(BroadcastError::lagged(missed));
        }
        if (next_ < s_->next_seq) {
            T v = s_->kept[static_cast<std::size_t>(next_ - first)];
            ++next_;
            return v;
        }
        if (s_->senders == 0) return err(BroadcastError::closed());
        return err(BroadcastError::empty());
    }

    // Another receiver at the same position.
    BroadcastReceiver resubscribe() const {
        BroadcastReceiver r(s_);
        r.next_ = next_;
        return r;
    }

private:
    friend class BroadcastSender<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
        next_ = s_->next_seq;
    }
    void detach() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        --s_->receivers;
    }
    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::uint64_t next_ = 0;
};

}  // namespace kestavon::rt

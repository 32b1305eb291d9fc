#pragma once
// The one lock of a QUIC endpoint and the waits under it.
//
// Every piece of an endpoint's state (its connections, their streams, the
// routing table) sits behind the guard's mutex, taken only through `Locked`.
// An application task checks its condition under the lock; when it does not
// hold, the task notes the `Signal` the condition depends on and its version,
// and parks on the signal (the runtime's wait list). Whoever changes that
// state fires the signal under the lock; the parked tasks are completed once
// the lock is released, each on its own executor, and check again. A parked
// wait honours asio's per-operation cancellation: it then completes with
// operation_aborted and consumes nothing.

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/detail/wait_list.h"

namespace kestavon::net::quic {

class Signal;

class EndpointGuard {
public:
    EndpointGuard() = default;
    EndpointGuard(const EndpointGuard&) = delete;
    EndpointGuard& operator=(const EndpointGuard&) = delete;

    // A new signal whose waits this guard's lock protects. With or without
    // the lock held.
    std::shared_ptr<Signal> make_signal();

    // Destroys every parked wait without running it, and with it the
    // coroutine that waits: for the io_context's shutdown, when nothing will
    // ever run them. Without the lock held; the coroutines are destroyed after
    // it is released, as they may hold the last reference to the endpoint (the
    // caller keeps the endpoint alive meanwhile).
    void abandon_waits();

private:
    friend class Locked;
    friend class Signal;

    std::mutex mu_;
    // Waits woken under the lock, completed once it is released.
    rt::detail::Wakeups deferred_;
    // Every signal made here, for abandon_waits; expired ones are pruned as
    // the list grows.
    std::mutex signals_mu_;
    std::vector<std::weak_ptr<Signal>> signals_;
    std::size_t prune_at_ = 64;
};

// Holds the endpoint's lock for a scope. The waits woken meanwhile are
// completed after the lock is released.
class Locked {
public:
    explicit Locked(EndpointGuard& guard) : guard_(guard), lock_(guard.mu_) {}
    ~Locked() {
        rt::detail::Wakeups woken;
        woken.take_over(guard_.deferred_);
        lock_.unlock();
        woken.flush();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    EndpointGuard& guard_;
    std::unique_lock<std::mutex> lock_;
};

// Something tasks wait for: a version number and the waits parked on it.
class Signal final : public rt::detail::WaitOwner, public std::enable_shared_from_this<Signal> {
public:
    explicit Signal(EndpointGuard& guard) : guard_(guard) {}

    // With the lock held.
    std::uint64_t version() const { return version_; }
    // With the lock held: every parked wait is woken once the lock is released.
    void fire() {
        ++version_;
        guard_.deferred_.add_all(waiters_);
    }

    // Parks until the signal fires after `seen` (at once when it already has).
    // Without the lock held. Throws asio::system_error(operation_aborted) when
    // cancelled.
    asio::awaitable<void> wait(std::uint64_t seen) {
        return rt::detail::park(weak_from_this(), guard_.mu_, waiters_, 0, nullptr,
                                [this, seen] { return version_ != seen; });
    }

    void cancel_waiter(std::uint64_t id) override {
        std::unique_lock lock(guard_.mu_);
        auto e = waiters_.remove(id);
        lock.unlock();
        if (e.op) e.op->complete(asio::error::operation_aborted);
    }

private:
    friend class EndpointGuard;
    // The guard belongs to the endpoint, which outlives its signals' waits:
    // every waiting task holds the endpoint.
    EndpointGuard& guard_;
    std::uint64_t version_ = 0;
    rt::detail::WaitList waiters_;
};

inline std::shared_ptr<Signal> EndpointGuard::make_signal() {
    auto signal = std::make_shared<Signal>(*this);
    std::lock_guard lk(signals_mu_);
    if (signals_.size() >= prune_at_) {
        std::erase_if(signals_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
        prune_at_ = std::max<std::size_t>(64, 2 * signals_.size());
    }
    signals_.push_back(signal);
    return signal;
}

inline void EndpointGuard::abandon_waits() {
    std::vector<std::shared_ptr<Signal>> live;
    {
        std::lock_guard lk(signals_mu_);
        for (const auto& w : signals_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    std::vector<rt::detail::WaitList::Entry> gone;
    {
        std::lock_guard lk(mu_);
        for (const auto& s : live)
            for (auto& e : s->waiters_.take_all()) gone.push_back(std::move(e));
    }
    gone.clear();
    live.clear();
}

}  // namespace kestavon::net::quic

#pragma once
// How application tasks wait for the QUIC endpoint's state to change.
//
// All endpoint state sits behind one mutex. A task checks its condition under
// that mutex; when the condition does not hold it records the `Signal` it
// depends on and its version, then suspends. The driver fires the signal after
// changing the state; the task wakes on its own executor and checks again.
// Waits honour asio's per-operation cancellation: a cancelled wait completes
// with asio::error::operation_aborted and consumes nothing.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestavon::net::quic {

// A suspended wait: a completion handler that is posted to its own executor.
class Wakeup {
public:
    Wakeup() = default;
    template <class Handler>
    explicit Wakeup(Handler&& h, const asio::any_io_executor& fallback)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h), fallback)) {}

    explicit operator bool() const { return impl_ != nullptr; }
    // Posts the completion; never runs the handler inline.
    void complete(std::error_code ec) {
        if (auto p = std::move(impl_)) p->post(ec);
    }
    // Destroys the handler without running it, as asio does with the pending
    // operations of a shut-down io_context. Only while no thread runs it.
    void abandon() {
        if (auto p = std::move(impl_)) p->disconnect();
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void post(std::error_code ec) = 0;
        virtual void disconnect() = 0;
    };
    template <class H>
    struct Impl final : Base {
        Impl(H&& h, const asio::any_io_executor& fallback)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler, fallback),
                                asio::execution::outstanding_work.tracked)) {}
        void post(std::error_code ec) override {
            auto ex = std::move(work);
            // The cancellation handler must not outlive the wait: clear it on
            // the handler's own executor, where the canceller runs too.
            asio::post(ex, [h = std::move(handler), ec]() mutable {
                auto slot = asio::get_associated_cancellation_slot(h);
                if (slot.is_connected()) slot.clear();
                h(ec);
            });
        }
        void disconnect() override {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
        }
        H handler;
        asio::any_io_executor work;
    };
    std::unique_ptr<Base> impl_;
};

class WaitRegistry;

// Something tasks wait for: a version number and the waits registered on it.
// Lives behind the endpoint mutex.
class Signal {
public:
    std::uint64_t version() const { return version_; }
    // Wakes every task waiting on this signal (posted, not inline).
    void fire(WaitRegistry& registry);

private:
    friend class WaitRegistry;
    std::uint64_t version_ = 0;
    std::vector<std::uint64_t> waiters_;
};

// Every suspended wait of one endpoint, by id, so that a cancellation can find
// its wait after the signal it waited on has gone.
class WaitRegistry {
public:
    explicit WaitRegistry(std::mutex& mu) : mu_(mu) {}
    ~WaitRegistry() { wake_all(asio::error::shut_down); }

    // Suspends until `signal` fires after `seen` (or at once when it already
    // has). Must be called without the mutex held; takes it itself.
    template <class Token>
    auto async_wait(std::shared_ptr<Signal> signal, std::uint64_t seen, asio::any_io_executor fallback,
                    Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this, signal = std::move(signal), seen, fallback](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::lock_guard lk(mu_);
                Wakeup w(std::move(handler), fallback);
                if (signal->version_ != seen) {
                    w.complete({});
                    return;
                }
                const std::uint64_t id = ++next_id_;
                waits_.emplace(id, std::move(w));
                signal->waiters_.push_back(id);
                if (slot.is_connected()) {
                    slot.assign([this, id](asio::cancellation_type) {
                        std::lock_guard lk2(mu_);
                        complete(id, asio::error::operation_aborted);
                    });
                }
            },
            token);
    }

    // Mutex held by the caller.
    void complete(std::uint64_t id, std::error_code ec) {
        auto it = waits_.find(id);
        if (it == waits_.end()) return;
        Wakeup w = std::move(it->second);
        waits_.erase(it);
        w.complete(ec);
    }
    // Destroys every suspended wait without running it, and with it the
    // coroutine that waits: for the io_context's shutdown, when nothing will
    // ever run them. Takes the mutex itself; the coroutines are destroyed
    // after it is released, as they may hold the last reference to whatever
    // owns this registry (the caller must keep the owner alive meanwhile).
    void abandon_all() {
        std::unordered_map<std::uint64_t, Wakeup> gone;
        {
            std::lock_guard lk(mu_);
            gone.swap(waits_);
        }
        for (auto& [id, w] : gone) w.abandon();
    }
    // Mutex held by the caller (or no other user left).
    void wake_all(std::error_code ec) {
        auto waits = std::move(waits_);
        waits_.clear();
        for (auto& [id, w] : waits) w.complete(ec);
    }

private:
    std::mutex& mu_;
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, Wakeup> waits_;
};

inline void Signal::fire(WaitRegistry& registry) {
    ++version_;
    auto ids = std::move(waiters_);
    waiters_.clear();
    for (auto id : ids) registry.complete(id, {});
}

}  // namespace kestavon::net::quic

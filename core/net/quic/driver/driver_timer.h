#pragma once
// The one timer of an endpoint driver, on the driver's clock: armed for the
// engine's next expiry, it calls `fired` on the driver's strand once the
// clock has reached it. A later moment than the one armed leaves the armed
// wait alone (it fires early, and the driver finds nothing due and arms
// again), so a busy connection does not cancel a wait per write pass.
//
// On the real clock the wait is an asio steady_timer; on any other (the
// virtual clock of tests) a sleep on the clock, cancelled when armed
// earlier.
//
// A wait is always pending once armed (for kNever, one at the end of time):
// its handler is what the io_context (or the virtual clock) destroys without
// calling when it shuts down with the driver still waiting, which calls
// `abandoned` so that the driver lets go of the operations parked on it.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/clock.h"

namespace kestavon::net::quic {

// Calls its function when the last copy of the handler holding it is
// destroyed without having been called: the sign that the executor that was
// to run it has gone.
class AbandonGuard {
public:
    explicit AbandonGuard(std::function<void()> abandoned) : abandoned_(std::move(abandoned)) {}
    ~AbandonGuard() {
        if (!called_ && abandoned_) abandoned_();
    }
    AbandonGuard(const AbandonGuard&) = delete;
    AbandonGuard& operator=(const AbandonGuard&) = delete;
    void called() { called_ = true; }

private:
    std::function<void()> abandoned_;
    bool called_ = false;
};

class DriverTimer {
public:
    using time_point = rt::Clock::time_point;

    DriverTimer(asio::strand<asio::any_io_executor> strand, std::shared_ptr<const rt::Clock> clock,
                std::function<void()> fired, std::function<void()> abandoned);
    ~DriverTimer();
    DriverTimer(const DriverTimer&) = delete;
    DriverTimer& operator=(const DriverTimer&) = delete;

    // On the strand: wakes the driver at `at` (or earlier).
    void arm(time_point at);
    // On the strand: no wait pending any more; none fires.
    void cancel();

    const rt::Clock& clock() const { return *clock_; }

private:
    void start_wait(time_point at);

    // What the waits' handlers reach, so that one finishing after the timer
    // has gone finds it stale.
    struct State {
        std::function<void()> fired;
        std::optional<time_point> armed;
        std::uint64_t generation = 0;  // of the pending wait; older ones only finish
    };

    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<const rt::Clock> clock_;
    std::shared_ptr<State> state_;
    std::function<void()> abandoned_;
    // The real clock's timer; none on another clock.
    std::optional<asio::steady_timer> timer_;
    // Another clock's sleep, cancelled through its signal.
    std::shared_ptr<asio::cancellation_signal> sleep_cancel_;
};

}  // namespace kestavon::net::quic

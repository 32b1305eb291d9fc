#pragma once
// Time as the code sees it.
//
// rt::Clock is the steady time that logic measures and waits on. It is
// passed in (a library's Timings carries one), never read from a global, so
// that a test can put a virtual clock in its place and steer every wait:
//
//   auto clock = rt::steady_clock();          // the real one, the default
//   const auto t = clock->now();
//   co_await clock->sleep_until(t + 250ms);   // or sleep_for(250ms)
//
// A sleep is an asio operation like any other: it resumes the coroutine on
// its own executor, never inline, and cancellation of any type (an abort, a
// lost race, a time limit, first_ready's losers) ends it at once with
// asio::system_error(operation_aborted). So it works wherever a steady_timer
// wait did: in with_timeout (runtime/timeout.h), in parallel groups, in a
// co_spawn with a cancellation slot.
//
// A clock outlives every sleep on it (a shared_ptr held by whoever waits
// keeps it). The virtual clock for tests is rt::VirtualClock
// (runtime/virtual_clock.h); the runner that advances it whenever nothing is
// left to do is testsupport::VirtualTime (support/general/virtual_time.h).
//
// Wall-clock time as it travels on the wire (Unix milliseconds) is not
// steady time and stays outside the clock: unix_millis below.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace kestavon::rt {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    // Never goes backwards. Safe from any thread.
    virtual time_point now() const = 0;

    // Resumes the calling coroutine once now() has reached `at`, at once
    // (posted, not inline) when it has already. Throws
    // asio::system_error(operation_aborted) when cancelled first.
    virtual asio::awaitable<void> sleep_until(time_point at) const = 0;

    // sleep_until(now() + d), now() read when called.
    asio::awaitable<void> sleep_for(duration d) const { return sleep_until(now() + d); }
};

// The machine's steady clock; sleeps are asio steady_timer waits on the
// waiting coroutine's executor. Stateless, so one instance serves everybody.
class SteadyClock final : public Clock {
public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> sleep_until(time_point at) const override;
};

// The real clock, as the default every Timings starts with.
std::shared_ptr<const Clock> steady_clock();

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before 1970.
inline std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t unix_millis_now() {
    return unix_millis(std::chrono::system_clock::now());
}

}  // namespace kestavon::rt

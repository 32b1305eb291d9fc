#pragma once
// A clock that moves only when told to, for tests of logic that measures or
// waits for time: a rate step due every 250 ms, a 2 s ping, a 3 s calm before
// a rise happen exactly when the test says, however loaded the machine is.
//
// now() stands still until advance_to()/advance() moves it. Moving it wakes
// every sleeper whose moment has come, earliest first (equal moments in the
// order they began to sleep); each resumes on its own executor, so the
// caller's thread only posts and runs nothing inline. A sleep until a moment
// that has passed resumes at once (posted). Cancelling a sleeper takes it
// out of the clock at once, as with asio's timers.
//
// Advancing is the caller's business; testsupport::VirtualTime
// (support/general/virtual_time.h) does it whenever its io_context has
// nothing left to run, one sleeper's moment at a time.
//
// Thread-safe. Sleepers still waiting when the clock goes away are
// abandoned like the waiters of any runtime primitive: their coroutines are
// destroyed without resuming.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/clock.h"
#include "runtime/watch.h"

namespace kestavon::rt {

class VirtualClock final : public Clock {
public:
    // Starts far from the steady clock's epoch, as the real one does: code
    // that keeps "never" as a default time_point sees it as long past.
    static constexpr time_point kStart = time_point(std::chrono::hours(1000));

    explicit VirtualClock(time_point start = kStart);
    ~VirtualClock() override;

    time_point now() const override;
    asio::awaitable<void> sleep_until(time_point at) const override;

    // Moves now() to `t` (never backwards: an earlier `t` changes nothing)
    // and wakes the sleepers due by then. Returns how many it woke.
    std::size_t advance_to(time_point t);
    std::size_t advance(duration d) { return advance_to(now() + d); }

    // Destroys every sleeper without resuming it, as the end of a test does
    // with what still waits: a coroutine that sleeps while holding this
    // clock (most do, through their Timings) would otherwise keep it, and
    // itself, alive for ever. Call while their executors still stand.
    void abandon_sleepers();

    // The earliest moment a sleeper waits for; none when nobody sleeps.
    std::optional<time_point> next_wake() const;
    std::size_t sleepers() const;
    // Whether a sleeper waits for exactly `at`: with its limit known, a test
    // tells which wait the code under test has reached.
    bool sleeps_until(time_point at) const;
    // Changes whenever a sleep begins, for a test waiting until one did.
    WatchReceiver<std::uint64_t> sleeps() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::rt

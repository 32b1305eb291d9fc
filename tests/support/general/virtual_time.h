#pragma once
// Deterministic virtual time for tests: one io_context, run by the test's
// own thread, and an rt::VirtualClock that moves only when that context has
// nothing left to do.
//
//   testsupport::VirtualTime vt;
//   timings.clock = vt.clock();                        // the code under test waits on it
//   int v = vt.run(some_task(), 10s);                  // spawn, drive to the end, take the value
//   vt.run_until([&] { return seen >= 4; }, 10s);      // or drive until a condition holds
//   vt.run_for(2s);                                    // or let two virtual seconds pass
//
// How it drives: run every handler that is ready; when none is, and no work
// of the context runs on another thread (rt::OffThreadWork: rt::run_blocking
// and the other hand-overs to threads count theirs), move the clock to the
// earliest sleeper's moment and go on. Time therefore passes only where the code waits for it, and a
// 3-second calm takes no real time at all. Work on another thread is waited
// for by its completion, never by a fixed sleep: a loaded machine only makes
// the run take longer in real time, with the same virtual outcome.
//
// A run ends false (run_until) or throws (run) when the virtual limit would be
// passed, or when nothing at all is left to happen (a task that waits for
// what never comes: reported at once instead of hanging). A real-time bound
// (kRealBound) catches work on another thread that never completes.
//
// Code under test must spawn its tasks on executor() (or on strands of it)
// and take every time from clock(). Real I/O does not belong here: a socket
// or steady_timer wait is not work the runner waits for, so virtual time may
// run ahead of it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/off_thread_work.h"
#include "runtime/virtual_clock.h"
#include "support/general/run.h"

namespace kestavon::testsupport {

class VirtualTime {
public:
    using duration = rt::Clock::duration;
    using time_point = rt::Clock::time_point;

    // How long the run waits in real time for outside work (another thread,
    // a socket) while nothing else moves, before it gives up. A bound on each
    // such wait, not on the run: a long run of many short jobs on a loaded
    // machine (or under the sanitizers) takes long but always moves.
    static constexpr std::chrono::seconds kRealBound{60};

    explicit VirtualTime(std::chrono::milliseconds real_bound = kRealBound)
        : real_bound_(real_bound),
          off_thread_(asio::make_service<rt::OffThreadWork>(io_)),
          clock_(std::make_shared<rt::VirtualClock>()) {}
    // What still sleeps is destroyed first, while the context stands; then
    // the context with whatever it still holds.
    ~VirtualTime() { clock_->abandon_sleepers(); }
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    const std::shared_ptr<rt::VirtualClock>& clock() const { return clock_; }
    time_point now() const { return clock_->now(); }
    // Virtual time passed since the clock started.
    duration elapsed() const { return clock_->now() - rt::VirtualClock::kStart; }

    // Drives until `done()` holds (true), or until it would take the clock
    // past now() + `limit`, or nothing is left to happen (false; the clock
    // then stands at the limit, resp. where it was).
    template <class Pred>
    bool run_until(Pred done, duration limit) {
        const time_point deadline = clock_->now() + limit;
        // Since when the run has waited for outside work with nothing moving
        // (none: the greatest time point; an optional trips g++ 12's
        // maybe-uninitialized).
        using RealTime = std::chrono::steady_clock::time_point;
        RealTime stalled_since = RealTime::max();
        for (;;) {
            if (done()) return true;
            io_.restart();
            if (io_.poll() > 0) {
                stalled_since = RealTime::max();
                continue;
            }
            if (done()) return true;
            if (off_thread_.pending() > 0) {
                // Work on another thread: wait for it to post its completion.
                const auto real_now = std::chrono::steady_clock::now();
                if (stalled_since == RealTime::max())
                    stalled_since = real_now;
                else if (real_now - stalled_since > real_bound_)
                    throw std::runtime_error(
                        "virtual time: work on another thread did not complete in real time");
                io_.restart();
                if (io_.run_one_for(std::chrono::milliseconds(10)) > 0) stalled_since = RealTime::max();
                continue;
            }
            stalled_since = RealTime::max();
            // Work that ended between the poll and the count posted its
            // completion before it left the count: run that first.
            io_.restart();
            if (io_.poll() > 0) continue;
            const auto next = clock_->next_wake();
            if (!next) return false;  // nobody sleeps and nothing runs: nothing will happen
            if (*next > deadline) {
                clock_->advance_to(deadline);
                io_.restart();
                io_.poll();
                return done();
            }
            clock_->advance_to(*next);
        }
    }

    // Runs what is ready now, without moving the clock or waiting for other
    // threads: afterwards every coroutine of the context waits for something
    // (a sleep, a channel, a job on another thread). Returns how many
    // handlers ran.
    std::size_t run_ready() {
        std::size_t n = 0;
        for (;;) {
            io_.restart();
            const std::size_t ran = io_.poll();
            if (ran == 0) return n;
            n += ran;
        }
    }

    // Lets `d` of virtual time pass, everything due within it included.
    void run_for(duration d) {
        (void)run_until([] { return false; }, d);
    }

    // Spawns `task` (an awaitable or a callable returning one, kept alive
    // until it ends) and drives until it has ended; its value, or its
    // exception rethrown. Throws when it has not ended within `limit` of
    // virtual time, or waits for what nothing will bring.
    template <class Task>
    auto run(Task task, duration limit) {
        auto awaitable = detail::as_awaitable(std::move(task));
        using T = typename detail::awaitable_value<decltype(awaitable)>::type;
        // The outcome is kept by a handler that runs on this context, so the
        // run sees the task's end the moment it happens (asio's use_future
        // would complete a moment later, on a thread of its own).
        bool ended = false;
        std::exception_ptr failure;
        auto on_end = [&](std::exception_ptr e) {
            failure = std::move(e);
            ended = true;
        };
        [[maybe_unused]] std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(io_, std::move(awaitable), on_end);
        } else {
            asio::co_spawn(io_, keep(std::move(awaitable), value), on_end);
        }
        if (!run_until([&] { return ended; }, limit)) {
            throw std::runtime_error(clock_->sleepers() == 0 && off_thread_.pending() == 0
                                         ? "virtual time: the task waits for something that never comes"
                                         : "virtual time: the task did not end within its limit");
        }
        run_ready();  // what the task's end made ready
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

private:
    template <class T>
    static asio::awaitable<void> keep(asio::awaitable<T> task, std::optional<T>& out) {
        out.emplace(co_await std::move(task));
    }

    std::chrono::milliseconds real_bound_;
    asio::io_context io_;
    rt::OffThreadWork& off_thread_;
    std::shared_ptr<rt::VirtualClock> clock_;
};

// For code on real threads and sockets that keeps its time limits on a
// virtual clock nobody else moves: waits until a sleeper waits for exactly
// `at` (the wait with that moment has begun), without moving the clock.
// Throws when no such wait begins within `guard` of real time.
inline asio::awaitable<void> sleeper_at(rt::VirtualClock& clock, rt::Clock::time_point at,
                                        std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    auto sleeps = clock.sleeps();
    auto reached = [&]() -> asio::awaitable<void> {
        while (!clock.sleeps_until(at)) (void)co_await sleeps.changed();
    };
    if (!(co_await rt::with_timeout(guard, reached())).ok())
        throw std::runtime_error("virtual time: no wait for the moment expected");
}

// The same for a wait `limit` from the clock's present moment, which it then
// lets run out by moving the clock there.
inline asio::awaitable<void> expire(rt::VirtualClock& clock, rt::Clock::duration limit,
                                    std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    const rt::Clock::time_point at = clock.now() + limit;
    co_await sleeper_at(clock, at, guard);
    clock.advance_to(at);
}

}  // namespace kestavon::testsupport

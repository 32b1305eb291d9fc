#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/virtual_clock.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"
#include "support/general/virtual_time.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::VirtualTime;

// Sleepers wake at their own moment, earliest first and, for the same
// moment, in the order they began to sleep, whatever order they were started in.
TEST(VirtualClock, SleepersWakeAtTheirMomentInOrder) {
    VirtualTime vt;
    const auto clock = vt.clock();
    std::vector<std::pair<int, Clock::duration>> woke;
    auto sleeper = [&](int name, Clock::duration d) -> asio::awaitable<void> {
        co_await clock->sleep_for(d);
        woke.emplace_back(name, vt.elapsed());
    };
    struct Case {
        int name;
        Clock::duration d;
    };
    const std::vector<Case> cases{{1, 300ms}, {2, 100ms}, {3, 300ms}, {4, 0ms}, {5, 2s}};
    for (const Case& c : cases) asio::co_spawn(vt.executor(), sleeper(c.name, c.d), asio::detached);

    vt.run_for(1s);
    const std::vector<std::pair<int, Clock::duration>> expected{{4, 0ms}, {2, 100ms}, {1, 300ms}, {3, 300ms}};
    EXPECT_EQ(woke, expected);
    EXPECT_EQ(vt.elapsed(), 1s);
    EXPECT_EQ(clock->sleepers(), 1u);

    vt.run_for(5s);
    ASSERT_EQ(woke.size(), 5u);
    EXPECT_EQ(woke.back(), std::make_pair(5, Clock::duration(2s)));
}

// A moment that has passed resumes the sleeper at once, but posted: the
// caller of advance_to or of sleep_until never runs it inline.
TEST(VirtualClock, APassedMomentResumesAtOnceButNotInline) {
    VirtualTime vt;
    const auto clock = vt.clock();
    bool resumed = false;
    asio::co_spawn(
        vt.executor(),
        [&]() -> asio::awaitable<void> {
            co_await clock->sleep_until(clock->now() - 1s);
            resumed = true;
        },
        asio::detached);
    vt.context().poll_one();  // starts the coroutine up to its sleep
    EXPECT_FALSE(resumed);
    vt.run_for(0s);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(vt.elapsed(), 0s);
}

// A time limit on the virtual clock: a slow operation loses at exactly the
// limit, is cancelled and leaves no sleeper behind; a quick one wins.
TEST(VirtualClock, TimeLimitsRunOnVirtualTime) {
    struct Case {
        Clock::duration op;
        Clock::duration limit;
        bool elapsed;
        Clock::duration ended_at;
    };
    const std::vector<Case> cases{
        {10s, 250ms, true, 250ms},
        {100ms, 250ms, false, 100ms},
        {0ms, 0ms, false, 0ms},  // both due at once: the operation started first and wins
    };
    for (const Case& c : cases) {
        VirtualTime vt;
        const auto clock = vt.clock();
        bool cancelled = false;
        const bool elapsed = vt.run(
            [&]() -> asio::awaitable<bool> {
                auto op = [&]() -> asio::awaitable<int> {
                    try {
                        co_await clock->sleep_for(c.op);
                    } catch (const std::system_error&) {
                        cancelled = true;
                        throw;
                    }
                    co_return 7;
                };
                auto r = co_await with_timeout(*clock, c.limit, op());
                if (r.ok()) {
                    EXPECT_EQ(*r, 7);
                }
                co_return !r.ok();
            },
            1min);
        EXPECT_EQ(elapsed, c.elapsed) << "op " << c.op.count() << " limit " << c.limit.count();
        EXPECT_EQ(cancelled, c.elapsed);
        EXPECT_EQ(vt.elapsed(), c.ended_at);
        EXPECT_EQ(clock->sleepers(), 0u);
    }
}

// Aborting a task that sleeps on the virtual clock ends it at once and takes
// its sleeper out of the clock.
TEST(VirtualClock, AnAbortedSleeperLeavesTheClock) {
    VirtualTime vt;
    const auto clock = vt.clock();
    auto task = spawn(vt.executor(), [clock]() -> asio::awaitable<void> { co_await clock->sleep_for(1h); });
    vt.run_until([&] { return clock->sleepers() == 1; }, 0s);
    task.abort();
    auto outcome = vt.run(task.join(), 0s);
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().is_aborted());
    EXPECT_EQ(clock->sleepers(), 0u);
    EXPECT_EQ(vt.elapsed(), 0s);
}

// A waiter learns of each sleep that begins and tells by its moment which
// wait the sleeper has reached, so it moves the clock just past that one.
TEST(VirtualClock, AWaiterSeesWhichWaitASleeperHasReached) {
    Runtime runtime({2, 1});
    const auto clock = std::make_shared<VirtualClock>();
    const Clock::time_point start = clock->now();
    auto sleeper = runtime.spawn(
        [clock]() -> asio::awaitable<void> {
            co_await clock->sleep_for(3s);
            co_await clock->sleep_for(5s);
        },
        "sleeper");
    testsupport::run(runtime, [&]() -> asio::awaitable<void> {
        auto sleeps = clock->sleeps();
        auto reached = [&](Clock::time_point at) -> asio::awaitable<void> {
            while (!clock->sleeps_until(at)) CO_ASSERT_TRUE((co_await sleeps.changed()).ok());
        };
        co_await reached(start + 3s);
        EXPECT_FALSE(clock->sleeps_until(start + 3s + 1ns));
        EXPECT_FALSE(clock->sleeps_until(start + 5s));
        clock->advance(3s);
        co_await reached(start + 8s);
        EXPECT_FALSE(clock->sleeps_until(start + 3s));
        clock->advance(5s);
        EXPECT_TRUE((co_await sleeper.join()).ok());
        EXPECT_EQ(clock->sleepers(), 0u);
    });
}

// Virtual time stands still while a job on another thread runs: the job,
// not the 1 ms limit, decides the race, however long the machine takes.
TEST(VirtualTime, TimeWaitsForWorkOnOtherThreads) {
    VirtualTime vt;
    const auto clock = vt.clock();
    asio::thread_pool pool(1);
    const auto r = vt.run(
        [&]() -> asio::awaitable<Result<int, Elapsed>> {
            co_return co_await with_timeout(*clock, 1ms, run_blocking(pool.get_executor(), [] {
                // Real work taking real time; its length changes nothing.
                std::this_thread::sleep_for(30ms);
                return 5;
            }));
        },
        1min);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 5);
    EXPECT_EQ(vt.elapsed(), 0s);
}

// The real-time bound is on each wait for another thread, not on the run:
// many short jobs that take longer in all than the bound (a long session
// under the sanitizers on a loaded machine) run to their end, and one job
// that outlasts the bound is reported.
TEST(VirtualTime, TheRealTimeBoundIsOnEachWaitNotOnTheRun) {
    const auto jobs = [](asio::thread_pool& pool, int n, std::chrono::milliseconds each) {
        return [&pool, n, each]() -> asio::awaitable<int> {
            int done = 0;
            for (int i = 0; i < n; ++i)
                done += co_await run_blocking(pool.get_executor(), [each] {
                    std::this_thread::sleep_for(each);  // real work taking real time
                    return 1;
                });
            co_return done;
        };
    };
    {
        VirtualTime many(1s);
        asio::thread_pool pool(1);
        EXPECT_EQ(many.run(jobs(pool, 30, 50ms), 1min), 30);
    }
    // The pool goes first: its job ends and posts its completion to the
    // context, which still stands.
    VirtualTime one(100ms);
    asio::thread_pool pool(1);
    EXPECT_THROW(one.run(jobs(pool, 1, 1500ms), 1min), std::runtime_error);
}

// A task that waits for something nothing will bring is reported at once,
// and one that would need more time than allowed ends at its limit.
TEST(VirtualTime, AStuckTaskIsReportedNotWaitedFor) {
    VirtualTime vt;
    auto [tx, rx] = oneshot<int>();
    auto& receiver = rx;
    EXPECT_THROW(vt.run([&receiver]() -> asio::awaitable<void> { (void)co_await receiver.receive(); }, 1h),
                 std::runtime_error);
    EXPECT_EQ(vt.elapsed(), 0s);

    const auto clock = vt.clock();
    EXPECT_THROW(vt.run([clock]() -> asio::awaitable<void> { co_await clock->sleep_for(2h); }, 1h),
                 std::runtime_error);
    EXPECT_EQ(vt.elapsed(), 1h);
}

// Sleeps on the virtual clock from the runtime's threads, woken and
// cancelled while the test's thread moves the clock: every one ends, and
// none stays behind in the clock.
TEST(VirtualClock, WakingAndCancellingFromOtherThreads) {
    Runtime runtime({4, 1});
    const auto clock = std::make_shared<VirtualClock>();
    constexpr int kTasks = 200;
    std::atomic<int> ended{0};
    for (int i = 0; i < kTasks; ++i) {
        runtime.spawn(
            [&, clock, i]() -> asio::awaitable<void> {
                auto r = co_await with_timeout(*clock, std::chrono::milliseconds(i % 7),
                                               clock->sleep_for(std::chrono::milliseconds(i % 11)));
                (void)r;
                ++ended;
            },
            "sleeper");
    }
    const auto real_limit = std::chrono::steady_clock::now() + 30s;
    while (ended.load() < kTasks && std::chrono::steady_clock::now() < real_limit) {
        clock->advance(1ms);
        std::this_thread::yield();
    }
    EXPECT_EQ(ended.load(), kTasks);
    EXPECT_EQ(clock->sleepers(), 0u);
}

// The real clock's sleep honours cancellation like the virtual one.
TEST(SteadyClock, ASleepEndsWhenItsTimeLimitDoes) {
    Runtime runtime({2, 1});
    const auto clock = steady_clock();
    testsupport::run(runtime, [&]() -> asio::awaitable<void> {
        auto r = co_await with_timeout(*clock, 5ms, clock->sleep_for(1h));
        EXPECT_FALSE(r.ok());
        const auto before = clock->now();
        co_await clock->sleep_for(2ms);
        EXPECT_GE(clock->now() - before, 2ms);
    });
}

}  // namespace
}  // namespace kestavon::rt

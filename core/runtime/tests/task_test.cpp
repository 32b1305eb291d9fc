/*
 * Checks what the handle of a spawned coroutine promises: join() hands back a value or a failure,
 * abort() ends the task, and a failure nobody collects is logged. In each test a coroutine driven
 * by run() spawns tasks on its own executor and watches them from there. Flags set by the tasks
 * are atomics in the test's frame, read once run() has returned. Where a task must be running
 * before it is aborted, a oneshot reports that it has started.
 */
#include "runtime/task.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <stdexcept>

#include "runtime/logging.h"
#include "runtime/oneshot.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

TEST(Task, JoinYieldsValueOrFailureAsValue) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto value = spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            co_return 42;
        });
        auto failing = spawn(ex, []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            throw std::runtime_error("kaputt");
        });
        auto v = co_await value.join();
        CO_ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, 42);
        auto f = co_await failing.join();
        CO_ASSERT_FALSE(f.ok());
        EXPECT_EQ(f.error().kind(), TaskFailure::Kind::Exception);
        EXPECT_EQ(f.error().description(), "kaputt");
    });
}

// A single abort() has to end two waits. The first sleep throws into the catch, which sets stage
// to 1; the second throws out of the body, so join() reports the abort and stage never gets to 2.
TEST(Task, AbortCancelsTheCurrentWaitAndEveryLaterOne) {
    Runtime rt({4, 1});
    std::atomic<int> stage{0};
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [started_tx, started_rx] = oneshot<int>();
        auto task = spawn(ex, [&stage, tx = std::move(started_tx)]() mutable -> asio::awaitable<void> {
            (void)tx.send(1);
            try {
                co_await sleep_for(10s);
            } catch (const std::system_error&) {
                stage = 1;  // the task may catch the first cancellation ...
            }
            co_await sleep_for(10s);  // ... but the abort is terminal
            stage = 2;
        });
        (void)co_await started_rx.receive();
        task.abort();
        auto r = co_await task.join();
        CO_ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_aborted());
    });
    EXPECT_EQ(stage.load(), 1);
}

TEST(Task, AbortedBeforeStartNeverRuns) {
    Runtime rt({1, 1});
    std::atomic<bool> ran{false};
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // This coroutine holds the only runtime thread, so the task cannot
        // start before abort() is called.
        auto task = spawn(ex, [&ran]() -> asio::awaitable<void> {
            ran = true;
            // Makes the lambda a coroutine; without a co_ keyword it would be a plain function
            // that ends without returning its awaitable.
            co_return;
        });
        task.abort();
        auto r = co_await task.join();
        CO_ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_aborted());
    });
    EXPECT_FALSE(ran.load());
}

TEST(Task, FailureOfADetachedTaskIsLogged) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    // Added before the runtime exists: spdlog does not guard a logger's sink list against
    // concurrent logging.
    logger("kestavon_runtime")->sinks().push_back(sink);
    Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        {
            auto dropped = spawn(
                ex,
                []() -> asio::awaitable<void> {
                    co_await sleep_for(1ms);
                    throw std::runtime_error("niemand wartet");
                },
                "verworfen");
        }
        // The log line arrives at an unknown time and nothing signals it, so poll: up to 1000
        // rounds of 1 ms, ending with the first line.
        for (int i = 0; i < 1000 && sink->last_formatted().empty(); ++i) co_await sleep_for(1ms);
    });
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Task verworfen endete mit einer Ausnahme: niemand wartet"), std::string::npos);
}

TEST(Task, AbortedOrJoinedFailuresAreNotLogged) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger("kestavon_runtime")->sinks().push_back(sink);
    Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto joined = spawn(ex, []() -> asio::awaitable<void> {
            throw std::runtime_error("gesehen");
            // Never reached, but it makes the lambda a coroutine, so the exception ends up in the
            // task instead of leaving the lambda's call.
            co_return;
        });
        (void)co_await joined.join();
        {
            ScopedTask<void> scoped = spawn(ex, []() -> asio::awaitable<void> { co_await sleep_for(10s); });
        }
        // The absence of a line cannot be waited for; this pause gives a wrongly logged failure
        // time to show up.
        co_await sleep_for(20ms);
    });
    EXPECT_TRUE(sink->last_formatted().empty());
}

TEST(Task, ScopedTaskIsAbortedWhenDropped) {
    Runtime rt({4, 1});
    std::atomic<bool> cancelled{false};
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [done_tx, done_rx] = oneshot<int>();
        auto [started_tx, started_rx] = oneshot<int>();
        {
            ScopedTask<void> t = spawn(ex, [&cancelled, tx = std::move(done_tx),
                                            started = std::move(started_tx)]() mutable -> asio::awaitable<void> {
                (void)started.send(1);
                try {
                    co_await sleep_for(10s);
                } catch (const std::system_error&) {
                    // Set before the send on tx, so the flag stands when done_rx wakes the test.
                    cancelled = true;
                }
                (void)tx.send(1);
            });
            // Dropped while it waits, not before it ran.
            (void)co_await started_rx.receive();
        }
        (void)co_await done_rx.receive();
    });
    EXPECT_TRUE(cancelled.load());
}

}  // namespace
}  // namespace kestavon::rt

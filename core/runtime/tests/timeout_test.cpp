#include "runtime/timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "runtime/oneshot.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

TEST(WithTimeout, ValueWithinTheLimit) {
    Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto r = co_await with_timeout(1s, []() -> asio::awaitable<int> {
            co_await sleep_for(1ms);
            co_return 3;
        }());
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 3);
    });
}

// The slow operation is cancelled, and with_timeout returns only after it has
// ended: nothing keeps running behind the caller.
TEST(WithTimeout, ElapsedCancelsTheOperationAndWaitsForIt) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        std::atomic<int> state{0};  // 1 running, 2 cancelled and cleaned up
        auto r = co_await with_timeout(5ms, [&state]() -> asio::awaitable<void> {
            state = 1;
            try {
                co_await sleep_for(10s);
            } catch (const std::system_error&) {
                state = 2;
                throw;
            }
        }());
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(state.load(), 2);
    });
}

// asio's operator|| would wait for the timer here; the race ends with the
// first completion, so a failing operation fails at once.
TEST(WithTimeout, AFailureEndsTheRaceAtOnce) {
    Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        const auto start = std::chrono::steady_clock::now();
        bool thrown = false;
        try {
            (void)co_await with_timeout(8s, []() -> asio::awaitable<int> {
                co_await sleep_for(1ms);
                throw std::runtime_error("sofort");
            }());
        } catch (const std::runtime_error&) {
            thrown = true;
        }
        EXPECT_TRUE(thrown);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    });
}

// Aborting the task that waits in a time limit is an abort, not Elapsed.
TEST(WithTimeout, CancellingTheCallerIsNotReportedAsElapsed) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [started_tx, started_rx] = oneshot<int>();
        auto task = spawn(ex, [tx = std::move(started_tx)]() mutable -> asio::awaitable<bool> {
            (void)tx.send(1);
            auto r = co_await with_timeout(10s, sleep_for(10s));
            co_return r.ok();
        });
        (void)co_await started_rx.receive();
        co_await sleep_for(1ms);
        task.abort();
        auto r = co_await task.join();
        CO_ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_aborted());
    });
}

}  // namespace
}  // namespace kestavon::rt

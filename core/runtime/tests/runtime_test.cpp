#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/channel.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using testsupport::run;

TEST(Runtime, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
    Runtime rt({2, 2});
    run(rt, [&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        const auto worker =
            co_await run_blocking(rt.blocking_executor(), [] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        EXPECT_TRUE(rt.io_context().get_executor().running_in_this_thread());
        bool thrown = false;
        try {
            co_await run_blocking(rt.blocking_executor(), [] { throw std::runtime_error("Datei fehlt"); });
        } catch (const std::runtime_error& e) {
            thrown = std::string(e.what()) == "Datei fehlt";
        }
        EXPECT_TRUE(thrown);
    });
}

// Blocking work whose callable owns heap state: the state is released exactly
// once, whether the work yields a value or not. (The callables are named: as
// temporaries of the co_await statement g++ 12 would destroy them twice.)
TEST(Runtime, BlockingWorkReleasesTheStateItOwnsOnce) {
    Runtime rt({2, 2});
    auto owned = std::make_shared<std::string>("Bildschirm 1 von 2, nicht kurz");
    run(rt, [&]() -> asio::awaitable<void> {
        auto measure = [owned, copy = *owned] { return owned->size() + copy.size(); };
        const auto n = co_await run_blocking(rt.blocking_executor(), std::move(measure));
        EXPECT_EQ(n, 2 * owned->size());
        auto touch = [owned, copy = *owned] { EXPECT_EQ(*owned, copy); };
        co_await run_blocking(rt.blocking_executor(), std::move(touch));
    });
    EXPECT_EQ(owned.use_count(), 1);
}

// The work's captures are gone by the time the caller resumes, not released
// by the pool some time later: here the last one takes a while to go.
TEST(Runtime, BlockingWorkIsReleasedBeforeTheCallerResumes) {
    Runtime rt({2, 2});
    std::atomic<int> released{0};
    run(rt, [&]() -> asio::awaitable<void> {
        for (int round = 1; round <= 2; ++round) {
            std::shared_ptr<int> state(new int(round), [&released](int* p) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                delete p;
                ++released;
            });
            auto work = [state = std::move(state)] { return *state; };
            const int got = co_await run_blocking(rt.blocking_executor(), std::move(work));
            EXPECT_EQ(got, round);
            EXPECT_EQ(released.load(), round);
        }
    });
}

TEST(Runtime, BlockOnReturnsTheTaskOutcome) {
    Runtime rt({2, 1});
    auto r = rt.block_on([]() -> asio::awaitable<int> { co_return 9; });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 9);
}

// Stopping with tasks still parked in channels and timers returns; nothing
// waits for them. (The channel is made after the runtime: primitives with
// waiters must not outlive it.)
TEST(Runtime, StopsWithTasksStillWaiting) {
    {
        Runtime rt({3, 1});
        auto [tx, rx] = channel<int>(1);
        auto parked =
            rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<void> { (void)co_await rx.receive(); },
                     "parked");
        auto sleeper =
            rt.spawn([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }, "sleeper");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rt.stop();
        rt.join();
    }
    SUCCEED();
}

}  // namespace
}  // namespace kestavon::rt

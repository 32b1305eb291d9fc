#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

// Waits until `started` tasks have begun, then a little longer. The order
// tests run on one thread: a spawned task then runs from its first line into
// the lock's queue before anything else runs, so "started" means "queued";
// on several threads a loaded machine can stop a task between the two for
// longer than any pause.
asio::awaitable<void> until_started(const std::atomic<int>& started, int n) {
    while (started.load() < n) co_await sleep_for(1ms);
    co_await sleep_for(2ms);
}

// Tasks on four threads that suspend inside the critical section: never two
// inside at once, and no increment is lost.
TEST(AsyncMutex, ExcludesAcrossThreadsWhileHoldersSuspend) {
    Runtime rt({4, 1});
    Locked<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<TaskHandle<void>> tasks;
        for (int t = 0; t < 8; ++t) {
            tasks.push_back(spawn(ex, [&]() -> asio::awaitable<void> {
                for (int i = 0; i < 100; ++i) {
                    auto g = co_await counter.lock();
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    const int before = *g;
                    co_await sleep_for(std::chrono::microseconds(10));
                    *g = before + 1;
                    inside.fetch_sub(1);
                }
            }));
        }
        for (auto& t : tasks) EXPECT_TRUE((co_await t.join()).ok());
    });
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(**counter.try_lock(), 800);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    Runtime rt({1, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex m;
        auto held = co_await m.lock();
        auto order = std::make_shared<Locked<std::vector<int>>>();
        std::vector<TaskHandle<void>> waiters;
        std::atomic<int> started{0};
        for (int i = 0; i < 5; ++i) {
            waiters.push_back(spawn(ex, [&m, &started, order, i]() -> asio::awaitable<void> {
                ++started;
                auto g = co_await m.lock();
                (co_await order->lock())->push_back(i);
            }));
            co_await until_started(started, i + 1);  // waiter i queues before waiter i+1
        }
        EXPECT_FALSE(m.try_lock().has_value());  // no barging past the queue
        held.unlock();
        for (auto& w : waiters) (void)co_await w.join();
        EXPECT_EQ(**order->try_lock(), (std::vector<int>{0, 1, 2, 3, 4}));
    });
}

// A waiter whose time limit runs out around the moment the lock is released,
// many times over: afterwards the lock is free, never held by a cancelled
// waiter and never lost.
TEST(AsyncMutex, CancelledWaitersNeitherHoldNorLoseTheLock) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncMutex m;
        int got = 0, gave_up = 0;
        for (int round = 0; round < 200; ++round) {
            auto held = co_await m.lock();
            auto waiter = spawn(ex, [&m]() -> asio::awaitable<bool> {
                auto r = co_await with_timeout(std::chrono::microseconds(200), m.lock());
                co_return r.ok();  // a guard won here is dropped at once
            });
            co_await sleep_for(std::chrono::microseconds(round % 2 ? 150 : 250));
            held.unlock();
            auto won = co_await waiter.join();
            CO_ASSERT_TRUE(won.ok());
            (*won ? got : gave_up)++;
            CO_ASSERT_TRUE(m.try_lock().has_value());
        }
        RecordProperty("acquired", got);
        RecordProperty("gave_up", gave_up);
    });
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        AsyncRwLock l;
        auto r1 = co_await l.read();
        auto r2 = co_await l.read();
        EXPECT_FALSE(l.try_write().has_value());
        r1.unlock();
        r2.unlock();
        auto w = co_await l.write();
        EXPECT_FALSE(l.try_read().has_value());
        EXPECT_FALSE(l.try_write().has_value());
    });
}

TEST(AsyncRwLock, WaitingWriterHoldsBackLaterReadersThenReadersEnterTogether) {
    Runtime rt({1, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RwLocked<std::vector<std::string>> log;
        std::optional first_reader(co_await log.read());
        std::atomic<int> started{0};
        auto writer = spawn(ex, [&log, &started]() -> asio::awaitable<void> {
            ++started;
            auto w = co_await log.write();
            w->push_back("w");
        });
        co_await until_started(started, 1);
        EXPECT_FALSE(log.try_read().has_value());  // would starve the writer
        std::atomic<int> readers_inside{0};
        std::atomic<int> max_inside{0};
        std::vector<TaskHandle<std::size_t>> readers;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(spawn(ex, [&]() -> asio::awaitable<std::size_t> {
                ++started;
                auto r = co_await log.read();
                const int now = ++readers_inside;
                int m = max_inside.load();
                while (now > m && !max_inside.compare_exchange_weak(m, now)) {
                }
                co_await sleep_for(5ms);
                --readers_inside;
                co_return r->size();
            }));
        }
        co_await until_started(started, 4);
        first_reader.reset();  // writer first, then the three readers together
        (void)co_await writer.join();
        for (auto& r : readers) {
            auto seen = co_await r.join();
            CO_ASSERT_TRUE(seen.ok());
            EXPECT_EQ(*seen, 1u);  // every reader came after the writer
        }
        EXPECT_EQ(max_inside.load(), 3);
    });
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        AsyncRwLock l;
        auto held = co_await l.read();
        auto writer = spawn(
            ex, [&l]() -> asio::awaitable<bool> { co_return (co_await with_timeout(10ms, l.write())).ok(); });
        co_await sleep_for(2ms);
        auto reader = spawn(ex, [&l]() -> asio::awaitable<void> { auto r = co_await l.read(); });
        auto w = co_await writer.join();
        CO_ASSERT_TRUE(w.ok());
        EXPECT_FALSE(*w);
        // The first reader still holds its lock; the queued reader got in.
        auto r = co_await with_timeout(1s, reader.join());
        EXPECT_TRUE(r.ok());
        held.unlock();
        EXPECT_TRUE(l.try_write().has_value());
    });
}

}  // namespace
}  // namespace kestavon::rt

/*
 * Tests two ways for coroutines to hand values over: a watch, which keeps only the latest value,
 * and a oneshot, which carries one. The watch tests turn on the version a receiver has marked
 * seen. The oneshot tests cover delivery, either end going away, and a receive that is given up.
 */
#include <gtest/gtest.h>

#include "runtime/oneshot.h"
#include "runtime/watch.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

TEST(Watch, ChangedWakesForTheLatestValueAndSkipsIntermediateOnes) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        WatchSender<int> tx(0);
        auto rx = tx.subscribe();
        EXPECT_FALSE(rx.has_changed());
        // The waiter gets a copy of rx with its own seen mark, so rx itself still has 7 unseen
        // afterwards.
        auto waiter = spawn(ex, [rx]() mutable -> asio::awaitable<int> {
            auto r = co_await rx.changed();
            EXPECT_TRUE(r.ok());
            co_return rx.get();
        });
        co_await sleep_for(2ms);
        tx.send(7);
        auto seen = co_await waiter.join();
        CO_ASSERT_TRUE(seen.ok());
        EXPECT_EQ(*seen, 7);

        tx.send(1);
        tx.send(2);
        tx.modify([](int& v) { v += 1; });
        // Sending 7 made version 1; 1, 2 and the increment make it 4. rx has seen version 0, so
        // changed() need not wait and jumps straight to version 4, where the value is 2 + 1 = 3.
        EXPECT_TRUE((co_await rx.changed()).ok());
        EXPECT_EQ(rx.get(), 3);
        EXPECT_FALSE(rx.has_changed());
    });
}

TEST(Watch, LastValueIsStillReportedBeforeTheSenderIsGone) {
    Runtime rt({2, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto tx = std::make_unique<WatchSender<std::string>>("a");
        auto rx = tx->subscribe();
        tx->send("b");
        tx.reset();
        // Closing leaves the version at 1 while rx has seen 0, so "b" is reported first; the next
        // call finds nothing new and fails.
        EXPECT_TRUE((co_await rx.changed()).ok());
        EXPECT_EQ(rx.get(), "b");
        EXPECT_FALSE((co_await rx.changed()).ok());
    });
}

TEST(OneShot, ValueCrossesThreads) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = oneshot<std::string>();
        auto sender = spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            co_await sleep_for(2ms);
            EXPECT_TRUE(tx.send("hallo").ok());
        });
        auto r = co_await rx.receive();
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "hallo");
        (void)co_await sender.join();
    });
}

TEST(OneShot, ReceiverLearnsThatTheSenderWentAwayWithoutSending) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = oneshot<int>();
        auto dropper = spawn(ex, [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            co_await sleep_for(2ms);
            // Moved into a local so that the sender dies when the body ends, however long the
            // closure itself is kept.
            auto gone = std::move(tx);
        });
        auto r = co_await rx.receive();
        EXPECT_FALSE(r.ok());
        (void)co_await dropper.join();
    });
}

TEST(OneShot, SenderGetsItsValueBackWhenTheReceiverIsGone) {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send("zurück");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "zurück");
}

TEST(OneShot, AbandonedReceiveLeavesTheValueForTheNextOne) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto [tx, rx] = oneshot<int>();
        // with_timeout cancels this receive and returns only once it has ended, so the two
        // receives never overlap on rx.
        EXPECT_FALSE((co_await with_timeout(2ms, rx.receive())).ok());
        EXPECT_TRUE(tx.send(5).ok());
        auto r = co_await rx.receive();
        CO_ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, 5);
    });
}

}  // namespace
}  // namespace kestavon::rt

/*
 * Checks the broadcast channel from the receiver's side: what a slow receiver is told, where a new
 * subscription starts, and that receivers that keep up miss nothing. The tests that need
 * coroutines run their body on a Runtime through run(), and end the stream by moving the sender
 * into a block-local variable that is destroyed at once.
 */
#include "runtime/broadcast.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

// The buffer holds 256 values and 300 are sent before the first read, so the oldest 300 - 256 = 44
// (0 to 43) are lost. The lag is reported once, and reading then goes on at 44.
TEST(Broadcast, LateReceiverLearnsHowManyItMissedThenReadsTheRestInOrder) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        BroadcastSender<int> tx(256);
        auto rx = tx.subscribe();
        for (int i = 0; i < 300; ++i) tx.send(i);
        auto first = co_await rx.receive();
        CO_ASSERT_FALSE(first.ok());
        EXPECT_TRUE(first.error().is_lagged());
        EXPECT_EQ(first.error().missed(), 44u);
        for (int i = 44; i < 300; ++i) {
            auto r = co_await rx.receive();
            CO_ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, i);
        }
        // Empty while the sender lives, closed once it is gone.
        EXPECT_EQ(rx.try_receive().error().kind(), BroadcastError::Kind::Empty);
        { auto gone = std::move(tx); }
        EXPECT_TRUE((co_await rx.receive()).error().is_closed());
    });
}

TEST(Broadcast, ReceiversSeeOnlyWhatWasSentAfterTheySubscribed) {
    BroadcastSender<int> tx(4);
    // The return value is the number of receivers: 0 before anyone subscribes, 1 afterwards.
    EXPECT_EQ(tx.send(1), 0u);
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    EXPECT_EQ(*rx.try_receive(), 2);
    // Subscribes anew at the current end, so the copy's first value is 3 and not the earlier 2.
    auto copy = rx.resubscribe();
    tx.send(3);
    EXPECT_EQ(*rx.try_receive(), 3);
    EXPECT_EQ(*copy.try_receive(), 3);
}

// Receivers on several threads that keep up get every value in order while
// the sender keeps sending; waking a receiver never loses a value.
TEST(Broadcast, EveryReceiverThatKeepsUpGetsEverything) {
    Runtime rt({4, 1});
    constexpr int kValues = 2000;
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Room for all 2000 values, so a receiver cannot lag however late its task is scheduled.
        BroadcastSender<int> tx(kValues);
        std::vector<TaskHandle<int>> receivers;
        for (int r = 0; r < 3; ++r) {
            // subscribe() runs in the capture initialiser, before the first send, so each receiver
            // can expect to count from 0.
            receivers.push_back(spawn(ex, [rx = tx.subscribe()]() mutable -> asio::awaitable<int> {
                int expected = 0;
                for (;;) {
                    auto v = co_await rx.receive();
                    if (!v.ok()) {
                        EXPECT_TRUE(v.error().is_closed());
                        co_return expected;
                    }
                    EXPECT_EQ(*v, expected);
                    ++expected;
                }
            }));
        }
        for (int i = 0; i < kValues; ++i) {
            tx.send(i);
            if (i % 100 == 0) co_await sleep_for(std::chrono::microseconds(100));
        }
        { auto gone = std::move(tx); }
        // The receivers return only on a closed error, so the sender has to be gone before they
        // are joined.
        for (auto& r : receivers) {
            auto n = co_await r.join();
            CO_ASSERT_TRUE(n.ok());
            EXPECT_EQ(*n, kValues);
        }
    });
}

}  // namespace
}  // namespace kestavon::rt

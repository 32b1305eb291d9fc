/*
 * Checks the bounded channel at its edges: full, empty, last sender gone, receiver gone, and waits
 * that are cut short by a time limit. Where a send has to wait, it either runs in a spawned task
 * with its own copy of the sender, while the test body acts on the other end, or is bounded by
 * with_timeout. The last test combines several producers with a consumer that keeps giving up.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::rt {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

TEST(Channel, TrySendRefusesWhenFullAndSendWaitsForRoom) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<int>(2);
        EXPECT_TRUE(tx.try_send(1).ok());
        EXPECT_TRUE(tx.try_send(2).ok());
        auto full = tx.try_send(3);
        CO_ASSERT_FALSE(full.ok());
        EXPECT_EQ(full.error(), SendError::Full);

        auto waiting =
            spawn(ex, [tx = tx]() mutable -> asio::awaitable<bool> { co_return (co_await tx.send(3)).ok(); });
        // Gives the spawned send time to run into the full channel, so that the check below tests
        // a waiting send and not a task that has yet to start.
        co_await sleep_for(5ms);
        EXPECT_FALSE(waiting.is_finished());
        EXPECT_EQ(*co_await rx.receive(), 1);  // makes room for the waiting 3
        auto sent = co_await waiting.join();
        CO_ASSERT_TRUE(sent.ok());
        EXPECT_TRUE(*sent);
        // The waiting 3 went in behind the 2 already queued, so order is kept.
        EXPECT_EQ(*co_await rx.receive(), 2);
        EXPECT_EQ(*co_await rx.receive(), 3);
    });
}

// Closing does not discard the queue: a and b still arrive, and only then does receive() yield
// nullopt and try_receive() report Closed instead of Empty.
TEST(Channel, ReceiverDrainsWhatIsQueuedAfterTheLastSenderIsGone) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::string>(4);
        EXPECT_TRUE((co_await tx.send("a")).ok());
        EXPECT_TRUE((co_await tx.send("b")).ok());
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("a"));
        EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("b"));
        EXPECT_EQ(co_await rx.receive(), std::nullopt);
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Closed);
    });
}

TEST(Channel, SendersLearnWhenTheReceiverIsGone) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto [tx, rx] = channel<int>(1);
        // Fills the single slot, so that the send of 2 below has to wait.
        EXPECT_TRUE(tx.try_send(1).ok());
        auto parked = spawn(ex, [tx = tx]() mutable -> asio::awaitable<Result<void, SendError>> {
            co_return co_await tx.send(2);
        });
        co_await sleep_for(5ms);
        { auto gone = std::move(rx); }
        auto r = co_await parked.join();
        // Two layers: the outer result says that the task ended normally, the inner one is what
        // send() returned.
        CO_ASSERT_TRUE(r.ok());
        CO_ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error(), SendError::Closed);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_EQ(tx.try_send(3).error(), SendError::Closed);
    });
}

TEST(Channel, CancelledSendDoesNotSend) {
    Runtime rt({4, 1});
    run(rt, [&]() -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        EXPECT_TRUE(tx.try_send(1).ok());
        // The slot is taken, so the send waits until the 5 ms limit cancels it.
        auto r = co_await with_timeout(5ms, tx.send(2));
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(*co_await rx.receive(), 1);
        // Empty after the 1 shows that the cancelled 2 was not left behind in the queue.
        EXPECT_EQ(rx.try_receive().error(), TryReceiveError::Empty);
    });
}

// Producers on several threads, a consumer that keeps abandoning its receive
// through very short time limits: every value arrives exactly once and each
// producer's values arrive in the order sent.
TEST(Channel, AbandonedReceivesLoseNothingUnderConcurrency) {
    Runtime rt({4, 1});
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    run(rt, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Three slots for four producers, so sends have to wait too whenever the consumer falls
        // behind.
        auto [tx, rx] = channel<std::pair<int, int>>(3);
        std::vector<TaskHandle<void>> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.push_back(spawn(ex, [tx = tx, p]() mutable -> asio::awaitable<void> {
                for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE((co_await tx.send({p, i})).ok());
            }));
        }
        { auto gone = std::move(tx); }
        // Next expected value per producer; a missing key starts at 0. The consumer's own sender
        // is already gone, since a live one would keep the channel open and the loop below from
        // ending.
        std::map<int, int> next;
        int received = 0, abandoned = 0;
        for (;;) {
            // The outer result fails when the time limit hits, and the loop simply tries again.
            // Otherwise it holds an optional, which is empty once all senders are gone and the
            // queue is drained, and else contains the pair.
            auto r = co_await with_timeout(std::chrono::microseconds(50), rx.receive());
            if (!r.ok()) {
                ++abandoned;
                continue;
            }
            if (!*r) break;
            auto [p, i] = **r;
            // Catches loss, duplicates and reordering alike: after value 0 of a producer only 1 is
            // accepted, so a 2 or a second 0 fails.
            EXPECT_EQ(i, next[p]) << "producer " << p;
            next[p] = i + 1;
            ++received;
        }
        // 4 * 500 = 2000 values. This also catches values lost at the very end of a producer's
        // run, which the order check cannot see.
        EXPECT_EQ(received, kProducers * kPerProducer);
        for (auto& p : producers) EXPECT_TRUE((co_await p.join()).ok());
        // Depends on timing, so it is recorded and not checked.
        RecordProperty("abandoned_receives", abandoned);
    });
}

}  // namespace
}  // namespace kestavon::rt

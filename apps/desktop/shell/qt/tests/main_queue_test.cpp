// The main thread's queue without Qt: order, turns, the newest statistics
// replacing a waiting one, and the byte bound that drops statistics first,
// then call signals, and never work or a kept event.

#include "shell/qt/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestavon::desktop::qt {
namespace {

using W = EventWeight;

// Runs what the queue holds, turn after turn, into `log`.
void drain(MainQueue& q) {
    // run_turn says true while another turn is due, so the loop ends with the turn that leaves
    // nothing waiting.
    while (q.run_turn()) {
    }
}

struct Log {
    std::vector<std::string> ran;
    // The task keeps a pointer to this log, so it may only run while the log lives.
    MainTask note(std::string what) {
        return MainTask([this, what = std::move(what)] { ran.push_back(what); });
    }
};

TEST(MainQueue, RunsInCallOrderInBoundedTurnsAndAsksForOneTurnAtATime) {
    // Room for 1 MiB of event bytes, and at most three items a turn.
    MainQueue q({1 << 20, 3});
    Log log;
    // True tells the caller to arrange a turn. Only the push that finds no turn pending gets it;
    // the three after it get false, so one turn is asked for and not four.
    EXPECT_TRUE(q.push_task(log.note("a")));
    EXPECT_FALSE(q.push_event(log.note("b"), 10, W::Kept, {}));
    EXPECT_FALSE(q.push_task(log.note("c")));
    EXPECT_FALSE(q.push_event(log.note("d"), 10, W::Latest, "s"));
    EXPECT_TRUE(q.run_turn()) << "a fourth item waits for the next turn";
    EXPECT_EQ(log.ran, (std::vector<std::string>{"a", "b", "c"}));
    // "d" was left over and the last run_turn said true, so a turn is already owed and this push
    // must not ask for a second.
    EXPECT_FALSE(q.push_task(log.note("e"))) << "a turn is still to come";
    EXPECT_FALSE(q.run_turn());
    EXPECT_EQ(log.ran, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(q.push_task(log.note("f"))) << "the queue ran dry: a new turn is needed";
    drain(q);
}

TEST(MainQueue, WorkPostedWhileATurnRunsRunsInOrderWithoutAnotherTurn) {
    MainQueue q({1 << 20, 10});
    Log log;
    ASSERT_TRUE(q.push_task(MainTask([&] {
        log.ran.push_back("outer");
        EXPECT_FALSE(q.push_task(log.note("inner")));
    })));
    // The limit of ten leaves room for the inner task in the same turn. Its push was told false,
    // so if this turn left it waiting it would have to say true.
    EXPECT_FALSE(q.run_turn());
    EXPECT_EQ(log.ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(MainQueue, NewerStatisticsReplaceTheWaitingOnesOfTheirKeyWhereTheyWait) {
    MainQueue q;
    Log log;
    q.push_event(log.note("stats 1 of A"), 50, W::Latest, "A");
    q.push_event(log.note("closed of B"), 50, W::Kept, {});
    q.push_event(log.note("stats 1 of B"), 50, W::Latest, "B");
    q.push_event(log.note("stats 2 of A"), 60, W::Latest, "A");
    q.push_event(log.note("stats 3 of A"), 70, W::Latest, "A");
    // Five pushes leave three waiting, as A's second and third statistics each took over the place
    // of the one before. The bytes follow the newest: 70 for A, 50 for the closed event and 50 for
    // B make 170.
    EXPECT_EQ(q.counts().waiting, 3u);
    EXPECT_EQ(q.counts().event_bytes, 170u);
    EXPECT_EQ(q.counts().replaced, 2u);
    drain(q);
    // A's third statistics run first although they were pushed last: a replacement keeps the place
    // of what it replaces.
    EXPECT_EQ(log.ran, (std::vector<std::string>{"stats 3 of A", "closed of B", "stats 1 of B"}));
    // Once run, a key waits no more: the next one queues anew.
    q.push_event(log.note("stats 4 of A"), 50, W::Latest, "A");
    drain(q);
    EXPECT_EQ(log.ran.back(), "stats 4 of A");
    EXPECT_EQ(q.counts().event_bytes, 0u);
}

TEST(MainQueue, PastTheBoundStatisticsGoFirstThenCallSignalsNeverKeptEventsOrWork) {
    struct Push {
        const char* name;
        W weight;
        std::size_t bytes;
    };
    struct Case {
        const char* title;
        std::vector<Push> pushes;
        std::vector<std::string> left;
    };
    // All cases run against a bound of 100 bytes. In the first, s1, s2 and k make 120, and
    // dropping s1 brings that to 80. In the fifth, k1, c and k2 make 185; dropping c still leaves
    // 180, which stays because both are kept events. In the last, c raises 100 to 101 and s goes.
    const std::vector<Case> cases = {
        {"the oldest statistics make room",
         {{"s1", W::Latest, 40}, {"s2", W::Latest, 40}, {"k", W::Kept, 40}},
         {"s2", "k"}},
        {"statistics before call signals, even newer ones",
         {{"c1", W::Lossy, 40}, {"s1", W::Latest, 40}, {"k", W::Kept, 40}},
         {"c1", "k"}},
        {"then the oldest call signal",
         {{"c1", W::Lossy, 40}, {"c2", W::Lossy, 40}, {"k", W::Kept, 40}},
         {"c2", "k"}},
        {"a new event that alone is too much goes itself",
         {{"k", W::Kept, 40}, {"s", W::Latest, 200}},
         {"k"}},
        {"kept events wait beyond the bound",
         {{"k1", W::Kept, 90}, {"c", W::Lossy, 5}, {"k2", W::Kept, 90}},
         {"k1", "k2"}},
        {"work is not counted and never dropped",
         {{"task", W::Kept, 0}, {"s", W::Latest, 100}, {"c", W::Lossy, 1}},
         {"task", "c"}},
    };
    for (const auto& c : cases) {
        MainQueue q({100, 64});
        Log log;
        for (const auto& p : c.pushes) {
            // The name "task" selects push_task, and the weight and bytes of that row go unused.
            // For events the name is also the key, so no two statistics in a case replace each
            // other and only the bound removes them.
            if (std::string(p.name) == "task")
                q.push_task(log.note(p.name));
            else
                q.push_event(log.note(p.name), p.bytes, p.weight, p.name);
        }
        drain(q);
        EXPECT_EQ(log.ran, c.left) << c.title;
    }
}

// A peer's flood of statistics and call signals from four threads beside a
// session's state changes and its end: the waiting bytes never pass the
// bound, and every kept event comes, in order.
TEST(MainQueue, AFloodNeverCostsAKeptEvent) {
    // 65536 bytes hold ten flood events of 6000. The 200 kept events come to 20000 in all, so
    // dropping the others is enough to stay within the bound.
    constexpr std::size_t kLimit = 64 * 1024;
    MainQueue q({kLimit, 64});
    std::vector<std::thread> flood;
    std::atomic<std::size_t> worst{0};
    for (int t = 0; t < 4; ++t) {
        flood.emplace_back([&, t] {
            for (int i = 0; i < 5000; ++i) {
                const auto weight = i % 2 ? W::Lossy : W::Latest;
                // Seven keys for each thread make 28 in all, and their statistics alone would need
                // 168000 bytes. Replacing is therefore not enough to stay within the bound.
                q.push_event(MainTask([] {}), 6000, weight,
                             "stats " + std::to_string(t) + "/" + std::to_string(i % 7));
                const std::size_t now = q.counts().event_bytes;
                std::size_t seen = worst.load();
                // A failed exchange loads the current maximum into seen, so the loop ends once
                // this value is stored or another thread has recorded one at least as high.
                while (now > seen && !worst.compare_exchange_weak(seen, now)) {
                }
            }
        });
    }
    // Needs no lock: the tasks that write to it run only in the drain below, on this thread.
    std::vector<int> kept;
    for (int i = 0; i < 200; ++i) q.push_event(MainTask([&kept, i] { kept.push_back(i); }), 100, W::Kept, {});
    // Joined before the drain, so that nothing is pushed after it and the final counts can be
    // zero.
    for (auto& th : flood) th.join();
    drain(q);
    ASSERT_EQ(kept.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(kept[i], i);
    EXPECT_LE(worst.load(), kLimit);
    const auto counts = q.counts();
    // Whether statistics are replaced or dropped depends on how the threads interleave, so only
    // the sum is certain.
    EXPECT_GT(counts.dropped_latest + counts.replaced, 0u);
    // Nothing runs during the flood, and 10000 call signals of 6000 bytes cannot all wait within
    // the bound.
    EXPECT_GT(counts.dropped_lossy, 0u);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_EQ(counts.event_bytes, 0u);
}

}  // namespace
}  // namespace kestavon::desktop::qt

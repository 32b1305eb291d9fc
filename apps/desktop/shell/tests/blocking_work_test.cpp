// Blocking work past its time limit: whatever the answer, nothing of a call
// that was answered with the time-out may land afterwards. Each job hangs on
// a latch the test opens, so "past the limit" is reached without real long
// waits and the job's steps are observed, not guessed.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>

#include "runtime/runtime.h"
#include "shell/blocking_work.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 100ms;

// What a job did, seen from the test's thread.
struct Trace {
    std::latch go{1};             // the job waits for it
    std::promise<void> started;   // the job runs
    std::promise<bool> finished;  // the job ended; whether it landed its step
    std::atomic<bool> landed{false};
};

using Answer = rt::Result<std::string, BlockingFailure>;

class BlockingWork : public ::testing::Test {
protected:
    ~BlockingWork() override {
        runtime_.stop();
        runtime_.join();
    }

    // Starts `work` on the runtime; the answer arrives in the returned future.
    template <class Work>
    std::future<Answer> call(Work work) {
        auto answer = std::make_shared<std::promise<Answer>>();
        auto future = answer->get_future();
        rt::spawn(
            runtime_.executor(),
            [this, answer, work = std::move(work)]() mutable -> asio::awaitable<void> {
                answer->set_value(co_await work(runtime_.blocking_executor()));
            },
            "blocking work test");
        return future;
    }

    rt::Runtime runtime_{rt::RuntimeOptions{2, 1}};
};

// A gated job that hangs before its lasting step: the time-out is answered
// and the step never happens once the job goes on.
TEST_F(BlockingWork, AGatedJobStillOpenAtTheLimitIsCalledOffAndLandsNothing) {
    auto trace = std::make_shared<Trace>();
    auto answer = call([trace](auto pool) {
        auto job = [trace](CommitGate& gate) {
            trace->started.set_value();
            trace->go.wait();
            const bool may = gate.enter();
            if (may) trace->landed = true;
            trace->finished.set_value(may);
            return std::string(may ? "gelandet" : "abgebrochen");
        };
        return run_blocking_for(pool, kLimit, std::move(job));
    });
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const Answer got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "Zeitlimit überschritten");
    trace->go.count_down();
    auto finished = trace->finished.get_future();
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(finished.get());
    EXPECT_FALSE(trace->landed);
}

// A gated job that passed its gate before the limit and then takes long:
// the caller waits for it and answers its real outcome.
TEST_F(BlockingWork, AGatedJobPastItsGateIsWaitedForAndItsOutcomeAnswered) {
    auto trace = std::make_shared<Trace>();
    auto answer = call([trace](auto pool) {
        auto job = [trace](CommitGate& gate) {
            const bool may = gate.enter();
            trace->started.set_value();
            trace->go.wait();
            if (may) trace->landed = true;
            return std::string(may ? "gelandet" : "abgebrochen");
        };
        return run_blocking_for(pool, kLimit, std::move(job));
    });
    trace->started.get_future().wait();
    EXPECT_EQ(answer.wait_for(4 * kLimit), std::future_status::timeout) << "answered before the job ended";
    trace->go.count_down();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const Answer got = answer.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "gelandet");
    EXPECT_TRUE(trace->landed);
}

// A write that has not started by the limit (the pool is busy) never runs;
// one that has started is waited for to its end.
TEST_F(BlockingWork, AWriteRunsOnlyWhenItStartedWithinTheLimitAndIsThenWaitedFor) {
    // Occupies the pool's one thread.
    auto blocker = std::make_shared<Trace>();
    asio::post(runtime_.blocking_executor(), [blocker] {
        blocker->started.set_value();
        blocker->go.wait();
    });
    blocker->started.get_future().wait();

    auto queued = std::make_shared<std::atomic<bool>>(false);
    auto never = call([queued](auto pool) {
        auto write = [queued] {
            *queued = true;
            return std::string("geschrieben");
        };
        return run_blocking_write_for(pool, kLimit, std::move(write));
    });
    ASSERT_EQ(never.wait_for(10s), std::future_status::ready);
    const Answer refused = never.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Zeitlimit überschritten");
    blocker->go.count_down();

    // The pool is free again: a write that hangs once started is answered
    // with what it did, not with the time-out.
    auto trace = std::make_shared<Trace>();
    auto slow = call([trace](auto pool) {
        auto write = [trace] {
            trace->started.set_value();
            trace->go.wait();
            trace->landed = true;
            return std::string("geschrieben");
        };
        return run_blocking_write_for(pool, kLimit, std::move(write));
    });
    trace->started.get_future().wait();
    EXPECT_EQ(slow.wait_for(4 * kLimit), std::future_status::timeout);
    trace->go.count_down();
    ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
    const Answer got = slow.get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "geschrieben");
    EXPECT_FALSE(*queued) << "the write called off at its limit ran after all";
}

// Reads keep the plain behaviour: the time-out is answered and the result
// dropped; a throwing job answers its exception's text.
TEST_F(BlockingWork, AReadPastItsLimitIsAnsweredWithTheTimeOutAndAThrowWithItsText) {
    auto trace = std::make_shared<Trace>();
    auto slow = call([trace](auto pool) {
        auto read = [trace] {
            trace->go.wait();
            return std::string("gelesen");
        };
        return run_blocking_for(pool, kLimit, std::move(read));
    });
    ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(slow.get().error().text, "Zeitlimit überschritten");
    trace->go.count_down();

    auto throwing = call([](auto pool) {
        auto read = []() -> std::string { throw std::runtime_error("Platte weg"); };
        return run_blocking_for(pool, 10s, std::move(read));
    });
    ASSERT_EQ(throwing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(throwing.get().error().text, "Platte weg");
}

}  // namespace
}  // namespace kestavon::desktop

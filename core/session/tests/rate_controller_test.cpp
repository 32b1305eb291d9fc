#include "session/rate_controller.h"

#include <vector>

#include <gtest/gtest.h>

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;
using Clock = RateController::Clock;

// Drives a controller one step every 250 ms on a made-up clock, with a
// chosen share of each step's packets lost.
class Path {
public:
    explicit Path(PacketCounts baseline = {}) : counts_(baseline), rc_(t0_, baseline, Timings{}) {}

    RateTarget step(std::uint64_t sent, std::uint64_t lost, std::chrono::milliseconds rtt = 40ms) {
        now_ += 250ms;
        counts_.sent += sent;
        counts_.lost += lost;
        return rc_.step(now_, rtt, counts_);
    }
    // Steps without loss until `until` after the start.
    void steady_until(std::chrono::milliseconds until) {
        while (now_ - t0_ < until) step(100, 0);
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - t0_);
    }

    RateController& rc() { return rc_; }

private:
    Clock::time_point t0_{std::chrono::seconds(1000)};
    Clock::time_point now_ = t0_;
    PacketCounts counts_;
    RateController rc_;
};

TEST(RateController, StartsAtSixMegabitsAndSixtyFramesAndStepsEveryQuarterSecond) {
    const Clock::time_point t0{std::chrono::seconds(5)};
    RateController rc(t0, {}, Timings{});
    EXPECT_EQ(rc.target(), (RateTarget{6000, 60}));
    EXPECT_FALSE(rc.step_due(t0 + 249ms));
    EXPECT_TRUE(rc.step_due(t0 + 250ms));
    rc.step(t0 + 300ms, 40ms, {});
    EXPECT_FALSE(rc.step_due(t0 + 549ms));
    EXPECT_TRUE(rc.step_due(t0 + 550ms));
}

TEST(RateController, SteadyLossStepsDownToTheFloors) {
    Path path;
    std::vector<std::uint32_t> kbps, fps;
    for (int i = 0; i < 9; ++i) {
        RateTarget t = path.step(100, 3);
        kbps.push_back(t.kbps);
        fps.push_back(t.fps);
    }
    EXPECT_EQ(kbps, (std::vector<std::uint32_t>{4500, 3375, 2531, 1898, 1423, 1067, 800, 800, 800}));
    EXPECT_EQ(fps, (std::vector<std::uint32_t>{30, 15, 7, 5, 5, 5, 5, 5, 5}));
    EXPECT_FLOAT_EQ(path.rc().interval_loss_percent(), 3.0f);
}

TEST(RateController, ExactlyTwoPercentCountsAsNoLoss) {
    Path path;
    for (int i = 0; i < 13; ++i) path.step(100, 2);
    EXPECT_EQ(path.elapsed(), 3250ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 6600u);
}

TEST(RateController, SteadyPathGrowsByATenthEveryThreeSecondsUpToTheCeiling) {
    Path path;
    // Stable from the first steady step (0.25 s) on; grows 3 s later.
    path.steady_until(3000ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 6000u);
    path.steady_until(3250ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 6600u);
    path.steady_until(6000ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 6600u);
    path.steady_until(6250ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 7260u);
    path.steady_until(9250ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 7986u);

    path.steady_until(120'000ms);
    EXPECT_EQ(path.rc().bitrate_kbps(), 20000u);
    EXPECT_EQ(path.rc().target(), (RateTarget{20000, 60}));
}

TEST(RateController, FrameRateReturnsToSixtyWithTheFirstGrowth) {
    Path path;
    path.step(100, 10);  // 4500 kbit/s, 30 fps
    path.step(100, 10);  // 3375, 15
    EXPECT_EQ(path.rc().target(), (RateTarget{3375, 15}));
    // Three seconds after the first steady step, both move at once.
    for (int i = 0; i < 12; ++i) path.step(100, 0);
    EXPECT_EQ(path.rc().target(), (RateTarget{3375, 15}));
    path.step(100, 0);
    EXPECT_EQ(path.rc().target(), (RateTarget{3712, 60}));
}

TEST(RateController, RoundTripJumpRestartsTheWaitWithoutChangingTheRate) {
    struct Case {
        const char* name;
        std::chrono::milliseconds next;
        bool restarts;
    };
    // From 40 ms the threshold is 40 / 4 + 5 = 15 ms.
    const Case cases[] = {
        {"up 20 ms", 60ms, true},
        {"up 14 ms", 54ms, false},
        {"up exactly 15 ms", 55ms, false},
        {"down 16 ms", 24ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Path path;
        path.step(100, 0, 40ms);  // stable since 0.25 s
        for (int i = 0; i < 11; ++i) path.step(100, 0, 40ms);
        RateTarget before = path.rc().target();
        // 3.25 s: the step that would grow the rate sees the jump instead.
        RateTarget at_jump = path.step(100, 0, c.next);
        EXPECT_EQ(path.elapsed(), 3250ms);
        if (c.restarts) {
            EXPECT_EQ(at_jump, before);
            // The wait begins again with the next steady step.
            for (int i = 0; i < 12; ++i) path.step(100, 0, c.next);
            EXPECT_EQ(path.rc().bitrate_kbps(), 6000u);
            path.step(100, 0, c.next);
            EXPECT_EQ(path.rc().bitrate_kbps(), 6600u);
        } else {
            EXPECT_EQ(at_jump.kbps, 6600u);
        }
    }
}

TEST(RateController, CapsLimitTheTargetButNotTheReportedRate) {
    Path path;
    path.rc().set_caps(3000, 0);
    EXPECT_EQ(path.rc().target(), (RateTarget{3000, 60}));
    EXPECT_EQ(path.rc().bitrate_kbps(), 6000u);
    path.rc().set_caps(0, 24);
    EXPECT_EQ(path.step(100, 0), (RateTarget{3000, 24}));
    // A cap above the rate leaves the rate as it is.
    path.rc().set_caps(50000, 120);
    EXPECT_EQ(path.rc().target(), (RateTarget{6000, 60}));
}

TEST(RateController, JudgesTheLossOfEachIntervalNotOfTheWholeConnection) {
    // What came before the run started does not count.
    Path late_start({10'000, 5'000});
    late_start.step(100, 0);
    EXPECT_EQ(late_start.rc().bitrate_kbps(), 6000u);
    EXPECT_FLOAT_EQ(late_start.rc().interval_loss_percent(), 0.0f);

    // An early burst: half of the first interval lost. Since the start of the
    // connection that is still 50 / 1300 = 3.8 % three seconds later, which
    // would hold the rate down; the interval figure lets it grow again.
    Path burst;
    burst.step(100, 50);
    EXPECT_EQ(burst.rc().bitrate_kbps(), 4500u);
    for (int i = 0; i < 13; ++i) burst.step(100, 0);
    EXPECT_EQ(burst.rc().bitrate_kbps(), 4950u);

    // Late congestion after a long clean run: 5 % of one interval is lost,
    // far below 1 % of everything sent; the rate still steps down.
    Path late;
    late.step(1'000'000, 0);
    late.step(100, 5);
    EXPECT_EQ(late.rc().bitrate_kbps(), 4500u);
    EXPECT_FLOAT_EQ(late.rc().interval_loss_percent(), 5.0f);

    // An interval in which nothing was sent counts as no loss.
    EXPECT_FLOAT_EQ(interval_loss_percent({10, 1}, {10, 1}), 0.0f);
    EXPECT_FLOAT_EQ(interval_loss_percent({10, 1}, {10, 3}), 200.0f);
}

// Drives a controller with full link readings, one step every 250 ms: each
// step the link delivers `kbps` and the smoothed RTT is `rtt`; the newest
// sample equals it, and the transport's lowest is `floor`.
class Link {
public:
    Link() : rc_(t0_, {}, Timings{}, 0) {}

    RateTarget step(std::uint32_t kbps, std::chrono::milliseconds rtt, std::uint64_t lost = 0,
                    std::chrono::milliseconds floor = 20ms) {
        now_ += 250ms;
        acked_ += std::uint64_t{kbps} * 250 / 8;  // kbit/s over 250 ms, in bytes
        counts_.sent += 100;
        counts_.lost += lost;
        return rc_.step(now_, LinkReading{rtt, rtt, floor, counts_, acked_});
    }
    // Steps until `until` after the start.
    void run_until(std::chrono::milliseconds until, std::uint32_t kbps, std::chrono::milliseconds rtt) {
        while (now_ - t0_ < until) step(kbps, rtt);
    }
    RateController& rc() { return rc_; }

private:
    Clock::time_point t0_{std::chrono::seconds(1000)};
    Clock::time_point now_ = t0_;
    PacketCounts counts_;
    std::uint64_t acked_ = 0;
    RateController rc_;
};

TEST(RateControllerLink, AGrowingQueueStepsTheRateDownTowardsWhatTheLinkDelivers) {
    // A 4 Mbit/s link with a deep buffer under a 6000 kbit/s stream: the
    // queue grows by a hundred ms and more before any packet is lost.
    Link link;
    EXPECT_EQ(link.step(4000, 20ms).kbps, 6000u);
    EXPECT_EQ(link.step(4000, 65ms).kbps, 6000u);  // 45 ms of queue: within the limit
    EXPECT_EQ(link.rc().queue_delay(), 45ms);
    // 120 ms and growing: 4000 × 9/10 × (1 - 0.12).
    EXPECT_EQ(link.step(4000, 140ms).kbps, 3168u);
    EXPECT_EQ(link.rc().delivered_kbps(), 4000u);
    // Draining (a shrinking queue): no further cut, and no rise either.
    EXPECT_EQ(link.step(3168, 100ms).kbps, 3168u);
    EXPECT_EQ(link.step(3168, 60ms).kbps, 3168u);
    // The link slows to 2000 kbit/s and the queue grows again: held while
    // the last second's delivery still covers the rate, cut once it does not.
    EXPECT_EQ(link.step(2000, 80ms).kbps, 3168u);
    EXPECT_EQ(link.step(2000, 100ms).kbps, 2139u);
    EXPECT_EQ(link.rc().delivered_kbps(), 2584u);
    // The frame rate never moved.
    EXPECT_EQ(link.rc().fps(), 60u);
}

TEST(RateControllerLink, CutsAreBoundedByHalfAndTheFloor) {
    struct Case {
        const char* name;
        std::uint32_t delivered;
        std::chrono::milliseconds rtt;
        std::uint32_t kbps;
    };
    const Case cases[] = {
        {"what the link delivers, less a tenth, less the drain share", 5000, 80ms, 4230},
        {"link delivers little: at most half down", 500, 400ms, 3000},
        {"a queue of seconds: at most half down", 5000, 2020ms, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.step(c.delivered, 20ms);
        EXPECT_EQ(link.step(c.delivered, c.rtt).kbps, c.kbps);
    }
    // Repeated cuts stop at 800 kbit/s.
    Link slow;
    for (int i = 0; i < 20; ++i) slow.step(100, 20ms + std::chrono::milliseconds(100 * (i + 1)));
    EXPECT_EQ(slow.rc().bitrate_kbps(), RateController::kMinKbps);
}

TEST(RateControllerLink, RiseNeverTakesTheRateFarAboveWhatWasDelivered) {
    struct Case {
        const char* name;
        std::uint32_t delivered;
        std::uint32_t after_rise;
    };
    const Case cases[] = {
        {"the stream fills its target: the Part's tenth", 6000, 6600},
        {"delivered a little below: up to 5/4 of it", 5000, 6250},
        {"a still screen delivers little: stays", 200, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.run_until(3250ms, c.delivered, 20ms);
        EXPECT_EQ(link.rc().bitrate_kbps(), c.after_rise);
        EXPECT_EQ(link.rc().fps(), 60u);
    }
    // A screen that stayed still for a minute has not climbed to the ceiling.
    Link still;
    still.run_until(60'000ms, 200, 20ms);
    EXPECT_EQ(still.rc().bitrate_kbps(), 6000u);
}

TEST(RateControllerLink, LossAndItsSequencesGoFirst) {
    // With loss above 2 % the loss rule's quarter applies even while the
    // queue grows, and the frame rate halves as before.
    Link link;
    std::vector<std::uint32_t> kbps, fps;
    for (int i = 0; i < 4; ++i) {
        const RateTarget t = link.step(8000, 20ms + std::chrono::milliseconds(100 * i), 3);
        kbps.push_back(t.kbps);
        fps.push_back(t.fps);
    }
    EXPECT_EQ(kbps, (std::vector<std::uint32_t>{4500, 3375, 2531, 1898}));
    EXPECT_EQ(fps, (std::vector<std::uint32_t>{30, 15, 7, 5}));
}

TEST(RateControllerLink, AStandingQueueWhileTheLinkCarriesEverythingOnlyHolds) {
    // The path itself becomes slower (20 ms -> 80 ms for good, a new route)
    // while it carries all that is sent: that is no queue of ours. The rate
    // holds for the ten seconds the old lowest round trip counts, then the
    // new one is the base and the rate grows again.
    Link link;
    link.run_until(1000ms, 6000, 20ms);
    link.run_until(10'000ms, 6000, 80ms);
    EXPECT_EQ(link.rc().bitrate_kbps(), 6000u);
    EXPECT_EQ(link.rc().queue_delay(), 60ms);
    link.run_until(15'000ms, 6000, 80ms);
    EXPECT_EQ(link.rc().queue_delay(), 0ms);
    EXPECT_EQ(link.rc().bitrate_kbps(), 6600u);
}

TEST(RateControllerLink, ACountThatGoesBackwardsStartsTheDeliveryOver) {
    const Clock::time_point t0{std::chrono::seconds(10)};
    RateController rc(t0, {}, Timings{}, 1'000'000);
    rc.step(t0 + 250ms, LinkReading{20ms, 20ms, 20ms, {}, 1'125'000});
    EXPECT_EQ(rc.delivered_kbps(), 4000u);
    rc.step(t0 + 500ms, LinkReading{20ms, 20ms, 20ms, {}, 10});
    EXPECT_FALSE(rc.delivered_kbps().has_value());
    rc.step(t0 + 750ms, LinkReading{20ms, 20ms, 20ms, {}, 31'260});
    EXPECT_EQ(rc.delivered_kbps(), 1000u);
}

}  // namespace
}  // namespace kestavon::session

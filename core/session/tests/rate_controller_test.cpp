#include "session/rate_controller.h"

#include <algorithm>
#include <optional>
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
// sample equals it, and the transport's lowest is `floor`. The sender hands
// over what the encoder is asked for, in 15 pictures a step (60 a second,
// the frame rate it sizes them for), unless a step says otherwise.
class Link {
public:
    Link() : rc_(t0_, {}, Timings{}, 0) {}

    RateTarget step(std::uint32_t kbps, std::chrono::nanoseconds rtt, std::uint64_t lost = 0,
                    std::chrono::milliseconds floor = 20ms) {
        return step_sending(kbps, rtt, rc_.target().kbps, 60, lost, floor);
    }
    // A step in which the sender handed over `sent_kbps` in `pictures_per_second`.
    RateTarget step_sending(std::uint32_t kbps, std::chrono::nanoseconds rtt, std::uint32_t sent_kbps,
                            std::uint32_t pictures_per_second, std::uint64_t lost = 0,
                            std::chrono::milliseconds floor = 20ms) {
        now_ += 250ms;
        acked_ += std::uint64_t{kbps} * 250 / 8;  // kbit/s over 250 ms, in bytes
        sent_ += std::uint64_t{sent_kbps} * 250 / 8;
        quarter_pictures_ += pictures_per_second;  // a quarter of a second's
        pictures_ = quarter_pictures_ / 4;
        counts_.sent += 100;
        counts_.lost += lost;
        return rc_.step(now_, LinkReading{rtt, rtt, floor, counts_, acked_, sent_, pictures_});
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
    std::uint64_t acked_ = 0, sent_ = 0, pictures_ = 0, quarter_pictures_ = 0;
    RateController rc_;
};

TEST(RateControllerLink, AQueueAboveTheLimitStepsTheRateDownToWhatDrainsItWithinASecond) {
    // A 4 Mbit/s link with a deep buffer under a 6000 kbit/s stream: the
    // queue grows by tens of ms a step before any packet is lost. Each
    // 100-kbit picture takes 25 ms on that link, of which its packets wait
    // half on average: 12.5 ms of every reading are the picture's own.
    Link link;
    EXPECT_EQ(link.step(4000, 20ms).kbps, 6000u);
    EXPECT_EQ(link.step(4000, 50ms).kbps, 6000u);  // 17.5 ms of queue: within the limit
    EXPECT_EQ(link.rc().queue_delay(), 17500us);
    // 60 ms and growing: what the link delivered, less the 6 % that drain
    // the queue within a second, less a twentieth: 4000 × 0.94 × 0.95.
    EXPECT_EQ(link.step(4000, 92500us).kbps, 3572u);
    EXPECT_EQ(link.rc().delivered_kbps(), 4000u);
    EXPECT_EQ(link.rc().queue_delay(), 60ms);
    // Draining (by more than an eighth a step): no further step down, and
    // no rise either while above the limit.
    EXPECT_EQ(link.step(3572, 70ms).kbps, 3572u);
    EXPECT_EQ(link.step(3572, 40ms).kbps, 3572u);
    // The link slows to 2000 kbit/s and the queue grows again: stepped
    // down at once to what the link delivered in the last step, less the
    // drain share and the twentieth.
    const RateTarget slowed = link.step(2000, 75ms);
    EXPECT_LT(slowed.kbps, 2000u * 19 / 20);
    EXPECT_GT(slowed.kbps, 2000u * 19 / 20 * 9 / 10);
    // The frame rate never moved.
    EXPECT_EQ(link.rc().fps(), 60u);
}

TEST(RateControllerLink, StepsGoAsFarAsTheDeliveryShowsDownToTheFloor) {
    struct Case {
        const char* name;
        std::uint32_t delivered;
        std::chrono::milliseconds rtt;
        std::uint32_t kbps;
    };
    // Readings include 100 kbit / delivered / 2 of each picture's own time.
    const Case cases[] = {
        {"50 ms of queue: the delivery less 5 % and a twentieth", 5000, 80ms, 4512},
        {"the link delivers a twelfth of the rate: down to the floor at once", 500, 400ms,
         RateController::kMinKbps},
        {"a queue of seconds: the drain share counts up to half", 5000, 2020ms, 2375},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.step(c.delivered, 20ms);
        EXPECT_EQ(link.step(c.delivered, c.rtt).kbps, c.kbps);
    }
    // Repeated steps stop at 800 kbit/s.
    Link slow;
    for (int i = 0; i < 20; ++i) slow.step(100, 20ms + std::chrono::milliseconds(100 * (i + 1)));
    EXPECT_EQ(slow.rc().bitrate_kbps(), RateController::kMinKbps);
}

TEST(RateControllerLink, AnEncoderThatCannotFollowHasItsFrameRateHeldUntilTheQueueIsGone) {
    // Moving pictures that the encoder cannot make smaller than 60 kbit, 30
    // a second (1800 kbit/s), into a 1500 kbit/s link: stepping the bitrate
    // down changes nothing, fewer pictures do.
    Link link;
    for (int i = 0; i < 4; ++i) link.step_sending(1400, 20ms, 1400, 30);  // a second within the link
    link.step_sending(1500, 80ms, 1800, 30);                              // the queue: the bitrate goes down
    link.step_sending(1500, 120ms, 1800, 30);                             // it still grows: down again
    EXPECT_LT(link.rc().bitrate_kbps(), 1500u);
    EXPECT_FALSE(link.rc().link_fps().has_value());
    // Half a second after the first step down the link is still fed more
    // than it delivers: a quarter fewer pictures than the about 30 it
    // counted since the last step down.
    link.step_sending(1500, 125ms, 1800, 30);
    ASSERT_TRUE(link.rc().link_fps().has_value());
    EXPECT_GE(*link.rc().link_fps(), 20u);
    EXPECT_LE(*link.rc().link_fps(), 23u);
    EXPECT_EQ(link.rc().target().fps, *link.rc().link_fps());
    EXPECT_EQ(link.rc().fps(), 60u);  // the rate's own frame rate is untouched
    // The queue drains; the hold climbs back, slowly near the 30 that
    // overfed the link, and goes once it reaches the frame rate.
    std::vector<std::uint32_t> climb;
    for (int i = 0; i < 200 && link.rc().link_fps(); ++i) {
        const std::uint32_t pictures = std::min<std::uint32_t>(link.rc().target().fps, 30);
        link.step_sending(1500, 20ms, 60 * pictures, pictures);
        climb.push_back(link.rc().target().fps);
    }
    EXPECT_FALSE(link.rc().link_fps().has_value());
    EXPECT_EQ(link.rc().target().fps, 60u);
    EXPECT_TRUE(std::is_sorted(climb.begin(), climb.end()));
    // Near 30 a picture a second (four steps), elsewhere faster.
    const auto at_27 = std::find(climb.begin(), climb.end(), 27u);
    const auto at_28 = std::find(climb.begin(), climb.end(), 28u);
    ASSERT_NE(at_27, climb.end());
    ASSERT_NE(at_28, climb.end());
    EXPECT_EQ(at_28 - at_27, 4);
}

TEST(RateControllerLink, RiseNeverTakesTheRateFarAboveWhatWasDelivered) {
    struct Case {
        const char* name;
        std::uint32_t delivered;
        std::uint32_t after_rise;
    };
    const Case cases[] = {
        {"the stream fills its target: the steady path's tenth", 6000, 6600},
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

TEST(RateControllerLink, ADelayThatAStepDownDoesNotShrinkBecomesTheBase) {
    // The path itself becomes slower (20 ms -> 80 ms for good, a new route)
    // while it carries all that is sent: the rule steps down once, and when
    // a second later the delay has not shrunk although the sender kept to
    // that step, it takes the delay as the path's and grows again.
    Link link;
    link.run_until(1000ms, 6000, 20ms);
    std::uint32_t lowest = 6000;
    for (int i = 0; i < 8; ++i) {
        link.step(link.rc().target().kbps, 80ms);
        lowest = std::min(lowest, link.rc().bitrate_kbps());
    }
    EXPECT_LT(lowest, 6000u);
    EXPECT_GE(lowest, 6000u * 3 / 4);
    EXPECT_EQ(link.rc().queue_delay(), 0ms);
    for (int i = 0; i < 16; ++i) link.step(link.rc().target().kbps, 80ms);
    EXPECT_GT(link.rc().bitrate_kbps(), lowest);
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

// The start's probe, stepped every 50 ms as it is: each step the sender
// hands over and the link delivers `delivered` (what the sender was asked
// for, unless it says less: a screen that does not fill it), the
// round trip is `rtt` over a lowest of 20 ms, and `lost` of 100 packets
// are lost.
class Start {
public:
    Start() : rc_(t0_, {}, Timings{}, 0, RateController::kProbeStartKbps) {}

    RateTarget step(std::optional<std::uint32_t> delivered = std::nullopt, std::chrono::nanoseconds rtt = 20ms,
                    std::uint64_t lost = 0) {
        const std::uint32_t asked = rc_.target().kbps;
        const std::uint32_t kbps = delivered.value_or(asked);
        now_ += 50ms;
        acked_ += std::uint64_t{kbps} * 50 / 8;
        sent_ += std::uint64_t{kbps} * 50 / 8;  // what the sender handed over, all of it delivered
        pictures_ += 3;
        counts_.sent += 100;
        counts_.lost += lost;
        return rc_.step(now_, LinkReading{rtt, rtt, 20ms, counts_, acked_, sent_, pictures_});
    }
    Clock::time_point now() const { return now_; }
    RateController& rc() { return rc_; }

private:
    Clock::time_point t0_{std::chrono::seconds(1000)};
    Clock::time_point now_ = t0_;
    PacketCounts counts_;
    std::uint64_t acked_ = 0, sent_ = 0, pictures_ = 0;
    RateController rc_;
};

TEST(RateControllerStart, TheProbeDoublesWhileTheLinkCarriesItUpToTheRate) {
    Start start;
    EXPECT_EQ(start.rc().target(), (RateTarget{1500, 60}));
    EXPECT_EQ(start.rc().bitrate_kbps(), 6000u);  // what the statistics report is the rate
    // A start step is due after 50 ms while the probe lasts.
    EXPECT_TRUE(start.rc().step_due(start.now() + 50ms));
    // Each value is kept two steps before it doubles: one step's delivery
    // may be a router's burst or bunched acknowledgements.
    EXPECT_EQ(start.step().kbps, 1500u);
    EXPECT_EQ(start.step().kbps, 3000u);
    EXPECT_EQ(start.step().kbps, 3000u);
    EXPECT_EQ(start.step().kbps, 6000u);  // the rate reached: the probe is over
    EXPECT_FALSE(start.rc().probe_kbps().has_value());
    EXPECT_FALSE(start.rc().step_due(start.now() + 249ms));
    EXPECT_TRUE(start.rc().step_due(start.now() + 250ms));
    EXPECT_EQ(start.rc().bitrate_kbps(), 6000u);
}

TEST(RateControllerStart, TheProbeRisesOnlyOnWhatTheLinkShowed) {
    struct Case {
        const char* name;
        std::uint32_t delivered;
        std::chrono::milliseconds rtt;
        std::uint32_t target;
    };
    const Case cases[] = {
        // A still screen sends little: nothing shows that the link carries more.
        {"the screen does not fill the probe", 200, 20ms, 1500},
        {"the link delivers less than 7/8 of it", 1300, 20ms, 1500},
        {"7/8 of it, no queue", 1320, 20ms, 3000},
        // 20 ms of round trip above the lowest, less the pictures' own time on
        // the link: more than half the queue limit.
        {"a queue under the limit but above half of it", 1500, 40ms, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start start;
        start.step(c.delivered, c.rtt);
        start.step(c.delivered, c.rtt);
        EXPECT_EQ(start.rc().target().kbps, c.target);
    }
    // A minute of a still screen keeps the probe where it began.
    Start still;
    for (int i = 0; i < 1200; ++i) still.step(200);
    EXPECT_EQ(still.rc().target().kbps, 1500u);
    EXPECT_EQ(still.rc().probe_kbps(), 1500u);
}

TEST(RateControllerStart, AQueueEndsTheProbeAtWhatTheLinkTook) {
    struct Case {
        const char* name;
        int doublings;  // of the probe, each after two steps the link carried it, before the one judged
        std::uint32_t delivered;
        std::chrono::milliseconds rtt;
        std::uint32_t at_most;  // the rate after the step
        std::uint32_t at_least;
    };
    const Case cases[] = {
        // 25 ms above the lowest round trip, 8 ms of it the pictures' own
        // (50 kbit each on a 3000 kbit/s link): no queue for the rule, but
        // more than the doubled probe may hold them. The last probe the
        // link took is the rate.
        {"the doubled probe holds the pictures too long", 1, 3000, 45ms, 1500, 1500},
        // A queue above the limit: the rule steps down from that rate.
        {"a queue above the limit after a doubling", 1, 2000, 70ms, 1499, 800},
        {"a queue above the limit at the first probe", 0, 1300, 70ms, 1499, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start start;
        for (int i = 0; i < 2 * c.doublings; ++i) start.step();
        start.step(c.delivered, c.rtt);
        EXPECT_FALSE(start.rc().probe_kbps().has_value());
        EXPECT_LE(start.rc().bitrate_kbps(), c.at_most);
        EXPECT_GE(start.rc().bitrate_kbps(), c.at_least);
        EXPECT_EQ(start.rc().target().kbps, start.rc().bitrate_kbps());
        // From now on the ordinary steps.
        EXPECT_FALSE(start.rc().step_due(start.now() + 249ms));
    }
    // Before any doubling, the round trip alone ends nothing: a first
    // keyframe holds the pictures behind it for its own time on the link.
    Start keyframe;
    keyframe.step(1500, 45ms);
    EXPECT_EQ(keyframe.rc().probe_kbps(), 1500u);
}

TEST(RateControllerStart, LossRunsTheRatesOwnSequenceBelowTheHeldProbe) {
    // Loss above 2 % from the first step: the rate takes its quarters from
    // 6000 as always, and the frame rate halves; the probe holds (no rise on
    // a lossy step) and caps the target until the rate falls below it.
    Start start;
    std::vector<std::uint32_t> rate, target, fps;
    for (int i = 0; i < 6; ++i) {
        const RateTarget t = start.step(std::nullopt, 20ms, 3);
        rate.push_back(start.rc().bitrate_kbps());
        target.push_back(t.kbps);
        fps.push_back(t.fps);
    }
    EXPECT_EQ(rate, (std::vector<std::uint32_t>{4500, 3375, 2531, 1898, 1423, 1067}));
    EXPECT_EQ(target, (std::vector<std::uint32_t>{1500, 1500, 1500, 1500, 1423, 1067}));
    EXPECT_EQ(fps, (std::vector<std::uint32_t>{30, 15, 7, 5, 5, 5}));
    EXPECT_FALSE(start.rc().probe_kbps().has_value());
}

TEST(RateControllerStart, UserCapsAndProbeBothLimitTheTarget) {
    Start start;
    start.rc().set_caps(1000, 24);
    EXPECT_EQ(start.rc().target(), (RateTarget{1000, 24}));
    // The link delivers what the cap lets through, less than 7/8 of the probe.
    start.step(1000);
    EXPECT_EQ(start.rc().probe_kbps(), 1500u);
    start.rc().set_caps(20000, 60);
    EXPECT_EQ(start.rc().target(), (RateTarget{1500, 60}));
}

// Steps without the link's readings (loss and round trip alone) have no
// delivery to probe by: the first of them ends the probe.
TEST(RateControllerStart, StepsWithoutLinkReadingsEndTheProbe) {
    const Clock::time_point t0{std::chrono::seconds(5)};
    RateController rc(t0, {}, Timings{}, 0, RateController::kProbeStartKbps);
    EXPECT_EQ(rc.target().kbps, 1500u);
    EXPECT_EQ(rc.step(t0 + 50ms, 40ms, {100, 0}), (RateTarget{6000, 60}));
    // A probe from the rate or above is none.
    RateController from_above(t0, {}, Timings{}, 0, 6000);
    EXPECT_FALSE(from_above.probe_kbps().has_value());
}

}  // namespace
}  // namespace kestavon::session

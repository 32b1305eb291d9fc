// The pacing of pictures by what the link still holds, on a made-up clock:
// the oldest picture still in flight decides whether the next one waits,
// and held pictures tell the rate rule and the start's probe what the round
// trip does not show yet.

#include "session/rate_controller.h"

#include <gtest/gtest.h>

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;
using Clock = RateController::Clock;

const Clock::time_point t0{std::chrono::seconds(1000)};

// One step with a lowest round trip of `rtt` and `acked` bytes delivered in all.
void step_at(RateController& rc, Clock::time_point at, std::chrono::nanoseconds rtt, std::uint64_t acked,
             std::uint64_t sent, std::uint64_t pictures) {
    rc.step(at, LinkReading{rtt, rtt, rtt, {}, acked, sent, pictures});
}

TEST(RatePacing, TheOldestPictureInFlightDecides) {
    struct Case {
        const char* name;
        std::chrono::milliseconds base_rtt;  // the lowest round trip the steps saw
        std::chrono::milliseconds since;     // since the picture was handed over
        std::uint64_t in_flight;             // bytes on the path now
        bool held;
    };
    // One picture of 20,000 bytes handed over; 30 ms of queue allowed.
    const Case cases[] = {
        {"through: nothing in flight", 2ms, 200ms, 0, false},
        {"only its last two packets left (a delayed acknowledgement)", 2ms, 200ms, 2'700, false},
        {"young enough: within the round trip and a short queue", 2ms, 31ms, 20'000, false},
        {"older than that and still in flight", 2ms, 33ms, 20'000, true},
        {"partly through, the rest old", 2ms, 100ms, 5'000, true},
        {"a long path holds it for its round trip", 100ms, 120ms, 20'000, false},
        {"and a queue on top of it", 100ms, 140ms, 20'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController rc(t0, {}, Timings{}, 0);
        step_at(rc, t0 + 250ms, c.base_rtt, 0, 0, 0);
        const Clock::time_point handed = t0 + 300ms;
        rc.note_handed_over(handed, 20'000);
        const auto wait = rc.pace(handed + c.since, c.in_flight);
        EXPECT_EQ(wait > 0ns, c.held) << wait.count();
    }
}

TEST(RatePacing, AHeldPictureWaitsUntilTheOneAheadIsThroughAndNoLonger) {
    RateController rc(t0, {}, Timings{}, 0);
    step_at(rc, t0 + 250ms, 2ms, 0, 0, 0);
    // A keyframe of 24 KB on a thin link, then a picture of 5 KB.
    rc.note_handed_over(t0 + 300ms, 24'000);
    rc.note_handed_over(t0 + 310ms, 29'000);
    // 60 ms on, 11 KB of the keyframe is through; its own rest and the
    // picture behind it are in flight: the next picture waits, for about
    // the keyframe's rest at the rate asked for (6000 kbit/s: 17 ms).
    const auto wait = rc.pace(t0 + 360ms, 18'000);
    EXPECT_GT(wait, 10ms);
    EXPECT_LT(wait, 30ms);
    // The keyframe through: the picture behind it is 60 ms old, still in
    // flight, so the next one still waits.
    EXPECT_GT(rc.pace(t0 + 370ms, 5'000), 0ns);
    // Within the short queue once that one is through too, and nothing is
    // held however old the history is.
    EXPECT_EQ(rc.pace(t0 + 380ms, 2'000), 0ns);
    EXPECT_EQ(rc.pace(t0 + 5s, 0), 0ns);
}

TEST(RatePacing, ACountThatGoesBackwardsStartsTheHistoryOver) {
    RateController rc(t0, {}, Timings{}, 0);
    rc.note_handed_over(t0, 500'000);
    // A new run of counters (a counter below the last): the old picture
    // must not hold the new ones for ever.
    rc.note_handed_over(t0 + 1s, 10'000);
    EXPECT_EQ(rc.pace(t0 + 1s + 10ms, 10'000), 0ns);
}

// Held pictures are a queue the round trip hides: a quarter of a step held
// steps the rate down to what the link delivered, less a twentieth; the
// few milliseconds a keyframe holds a fast link's next picture do not.
TEST(RatePacing, PicturesHeldForAQuarterOfAStepStepTheRateDown) {
    struct Case {
        const char* name;
        std::chrono::milliseconds held;
        std::uint32_t rate_after;
    };
    const Case cases[] = {
        {"held 5 ms of the step", 5ms, 6000},
        {"held 70 ms of the step", 70ms, 1425},  // 1500 delivered × 19/20
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController rc(t0, {}, Timings{}, 0);
        // 1500 kbit/s delivered over each step, a round trip of 2 ms.
        std::uint64_t acked = 0, sent = 0;
        Clock::time_point now = t0;
        for (int i = 0; i < 4; ++i) {
            now += 250ms;
            acked += 1500 * 250 / 8;
            sent += 1500 * 250 / 8;
            step_at(rc, now, 2ms, acked, sent, std::uint64_t(i + 1) * 8);
        }
        ASSERT_EQ(rc.bitrate_kbps(), 6000u);
        rc.note_handed_over(now, sent);
        EXPECT_GT(rc.pace(now + 40ms, 6'000), 0ns);
        EXPECT_EQ(rc.pace(now + 40ms + c.held, 0), 0ns);
        now += 250ms;
        acked += 1500 * 250 / 8;
        sent += 1500 * 250 / 8;
        step_at(rc, now, 2ms, acked, sent, 40);
        EXPECT_EQ(rc.bitrate_kbps(), c.rate_after);
    }
}

// A step that saw packets lost holds nothing back: the lost bytes come
// again later, and the loss rule must keep its pace.
TEST(RatePacing, NothingIsHeldAfterAStepWithLoss) {
    RateController rc(t0, {}, Timings{}, 0);
    rc.step(t0 + 250ms, LinkReading{2ms, 2ms, 2ms, {100, 10}, 0, 0, 0});
    rc.note_handed_over(t0 + 300ms, 20'000);
    EXPECT_EQ(rc.pace(t0 + 400ms, 20'000), 0ns);
    rc.step(t0 + 550ms, LinkReading{2ms, 2ms, 2ms, {200, 10}, 0, 20'000, 1});
    EXPECT_GT(rc.pace(t0 + 560ms, 20'000), 0ns);
}

// A hold that a command cut short (the stream paused) ends there: the
// pause that follows is no time held.
TEST(RatePacing, AnAbandonedHoldEndsWhereItWasLeft) {
    RateController rc(t0, {}, Timings{}, 0);
    std::uint64_t acked = 0;
    Clock::time_point now = t0;
    for (int i = 0; i < 4; ++i) {
        now += 250ms;
        acked += 1500 * 250 / 8;
        step_at(rc, now, 2ms, acked, acked, std::uint64_t(i + 1) * 8);
    }
    rc.note_handed_over(now, acked);
    EXPECT_GT(rc.pace(now + 40ms, 6'000), 0ns);
    rc.end_hold(now + 42ms);
    now += 10s;
    acked += 1500 * 250 / 8;
    step_at(rc, now, 2ms, acked, acked, 40);
    EXPECT_EQ(rc.bitrate_kbps(), 6000u);
}

// During the start a step that held a picture shows no room for a doubled
// probe, whatever the link delivered; the probe goes on (a queue the round
// trip shows ends it, as before).
TEST(RatePacing, HeldPicturesKeepTheProbeFromRising) {
    struct Case {
        const char* name;
        std::uint32_t delivered;  // kbit/s in the judged steps
        bool hold;
        std::optional<std::uint32_t> probe_after;
        std::uint32_t rate_after;
    };
    const Case cases[] = {
        {"carried, nothing held: doubled", 1500, false, 3000, 6000},
        {"carried, but a picture held: kept", 1500, true, 1500, 6000},
        {"held, and less than 7/8 delivered: kept", 1000, true, 1500, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RateController rc(t0, {}, Timings{}, 0, RateController::kProbeStartKbps);
        std::uint64_t acked = 0;
        Clock::time_point now = t0;
        for (int i = 0; i < 2; ++i) {
            now += 50ms;
            acked += std::uint64_t{c.delivered} * 50 / 8;
            if (c.hold) {
                rc.note_handed_over(now - 45ms, acked + 8'000);
                (void)rc.pace(now - 5ms, 8'000);
            }
            step_at(rc, now, 2ms, acked, acked, std::uint64_t(i + 1) * 3);
        }
        EXPECT_EQ(rc.probe_kbps(), c.probe_after);
        EXPECT_EQ(rc.bitrate_kbps(), c.rate_after);
    }
}

}  // namespace
}  // namespace kestavon::session

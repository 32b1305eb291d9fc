#include "video/picture_rate.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kestavon::video {
namespace {

using namespace std::chrono_literals;
using Clock = PictureRate::Clock;
using Micros = std::chrono::microseconds;

const Clock::time_point T0 = Clock::time_point(1h);

// Capture times `every` apart from `from`, each moved by up to `jitter`
// either way (the same pattern every time).
std::vector<Clock::time_point> times(Clock::time_point from, Micros every, int count, Micros jitter = 0us) {
    std::vector<Clock::time_point> out;
    for (int i = 0; i < count; ++i) {
        const std::int64_t wobble = jitter.count() == 0 ? 0 : ((i * 7919) % 9 - 4) * jitter.count() / 4;
        out.push_back(from + every * i + Micros(wobble));
    }
    return out;
}

double rate_after(PictureRate& r, const std::vector<Clock::time_point>& ts) {
    for (auto t : ts) r.note(t);
    return r.per_second().value_or(0.0);
}

TEST(PictureRate, FollowsTheRatePicturesComeAt) {
    struct Case {
        const char* what;
        Micros every, jitter;
        double low, high;
    };
    const Case cases[] = {
        {"30 a second, 4 ms jitter", 33'333us, 4'000us, 29.0, 31.0},
        {"60 a second", 16'667us, 0us, 59.0, 61.0},
        {"15 a second, 4 ms jitter", 66'667us, 4'000us, 14.5, 15.5},
        // Slower than the longest interval counts with: sized as 10 a second.
        {"a still screen, one every 2 s", 2'000'000us, 0us, 10.0, 10.0},
        {"typing, 5 a second", 200'000us, 0us, 10.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PictureRate r;
        const double got = rate_after(r, times(T0, c.every, 60, c.jitter));
        EXPECT_GE(got, c.low);
        EXPECT_LE(got, c.high);
    }
}

TEST(PictureRate, NothingToTellBeforeAnInterval) {
    PictureRate r;
    EXPECT_FALSE(r.per_second());
    r.note(T0);
    EXPECT_FALSE(r.per_second());
    r.note(T0 + 40ms);
    ASSERT_TRUE(r.per_second());
    EXPECT_DOUBLE_EQ(*r.per_second(), 25.0);
}

TEST(PictureRate, TimesThatTellNothingAreLeftOut) {
    PictureRate r;
    // Not set at all: a picture from something that does not know when it was taken.
    for (int i = 0; i < 5; ++i) r.note(Clock::time_point{});
    EXPECT_FALSE(r.per_second());

    for (auto t : times(T0, 33'333us, 10)) r.note(t);
    const double before = *r.per_second();
    r.note(Clock::time_point{});
    r.note(T0);                 // earlier than the last
    r.note(T0 + 9 * 33'333us);  // the same as the last
    EXPECT_DOUBLE_EQ(*r.per_second(), before);
    // And the next real one is measured from the last real one.
    r.note(T0 + 10 * 33'333us);
    EXPECT_NEAR(*r.per_second(), 30.0, 0.1);
}

// Guessing too slow a rate makes every picture too large, so a faster rate
// is believed at once; a slower one is followed within about a second and
// never undershot.
TEST(PictureRate, QuickToFollowAFasterRateSlowToFollowASlowerOne) {
    {
        SCOPED_TRACE("a still screen, then moving pictures");
        PictureRate r;
        auto still = times(T0, 2s, 4);
        rate_after(r, still);
        const Clock::time_point moving = still.back() + 1s;
        r.note(moving);  // the first moving picture: a second after the last still one
        EXPECT_DOUBLE_EQ(*r.per_second(), 10.0);
        r.note(moving + 33'333us);
        EXPECT_NEAR(*r.per_second(), 30.0, 0.5);
    }
    {
        SCOPED_TRACE("30 a second, then 15");
        PictureRate r;
        auto fast = times(T0, 33'333us, 30);
        rate_after(r, fast);
        double seen = 99;
        for (auto t : times(fast.back() + 66'667us, 66'667us, 15)) {
            r.note(t);
            EXPECT_LT(*r.per_second(), seen + 1e-9);
            EXPECT_GE(*r.per_second(), 15.0);
            seen = *r.per_second();
        }
        EXPECT_LE(seen, 17.0);  // after a second of the slower rate
    }
}

TEST(PictureRate, TheLongestIntervalComesFromTheTimings) {
    PictureRate r(PictureRateTimings{250ms});
    EXPECT_DOUBLE_EQ(rate_after(r, times(T0, 1s, 5)), 4.0);
}

}  // namespace
}  // namespace kestavon::video

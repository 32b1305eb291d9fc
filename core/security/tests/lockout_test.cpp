#include "security/lockout.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestavon::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = Lockout::Duration;

identity::PublicKey key_of(int n) {
    identity::PublicKey k{};
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

const Lockout::TimePoint kStart = Lockout::Clock::now();
const identity::PublicKey kPeer = key_of(1000);

std::optional<Duration> none() {
    return std::nullopt;
}

TEST(Lockout, AKeyIsLockedFromItsFifthFailureForAGrowingTime) {
    struct Case {
        int failures;
        std::optional<Duration> lock;
    };
    const std::vector<Case> cases = {
        {1, none()},       {4, none()},        {5, seconds(30)},    {6, seconds(60)},
        {7, seconds(300)}, {8, seconds(1800)}, {9, seconds(86400)}, {15, seconds(86400)},
    };
    for (const auto& c : cases) {
        Lockout lockout;
        for (int i = 0; i < c.failures; ++i) lockout.record_failure(kPeer, kStart);
        EXPECT_EQ(lockout.remaining(kPeer, kStart), c.lock) << c.failures << " failures";
        EXPECT_EQ(lockout.remaining(key_of(1), kStart), none())
            << "another key, " << c.failures << " failures";
    }
}

TEST(Lockout, TwentyFailuresInTotalLockEveryPeer) {
    struct Case {
        int failures;
        std::optional<Duration> lock;
    };
    const std::vector<Case> cases = {
        {19, none()},        {20, seconds(30)},    {23, seconds(30)},
        {24, seconds(60)},   {28, seconds(300)},   {32, seconds(1800)},
        {35, seconds(1800)}, {36, seconds(86400)}, {60, seconds(86400)},
    };
    for (const auto& c : cases) {
        Lockout lockout;
        // Spread over keys so that no key reaches its own threshold.
        for (int i = 0; i < c.failures; ++i) lockout.record_failure(key_of(i / 4), kStart);
        EXPECT_EQ(lockout.remaining(kPeer, kStart), c.lock) << c.failures << " failures, a key never seen";
    }
}

TEST(Lockout, RemainingIsTheLongerOfTheKeysAndTheGlobalLock) {
    // Key lock 60 s (6 failures), global lock 30 s (20 failures in all).
    Lockout key_longer;
    for (int i = 0; i < 6; ++i) key_longer.record_failure(kPeer, kStart);
    for (int i = 0; i < 14; ++i) key_longer.record_failure(key_of(i / 4), kStart);
    EXPECT_EQ(key_longer.remaining(kPeer, kStart), seconds(60));
    EXPECT_EQ(key_longer.remaining(key_of(999), kStart), seconds(30));

    // Key lock 30 s (5 failures), global lock 60 s (24 failures in all).
    Lockout global_longer;
    for (int i = 0; i < 5; ++i) global_longer.record_failure(kPeer, kStart);
    for (int i = 0; i < 19; ++i) global_longer.record_failure(key_of(i / 4), kStart);
    EXPECT_EQ(global_longer.remaining(kPeer, kStart), seconds(60));
}

TEST(Lockout, ALockRunsOutButTheCountStays) {
    Lockout lockout;
    for (int i = 0; i < 5; ++i) lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart + milliseconds(500)), milliseconds(29'500));
    EXPECT_EQ(lockout.remaining(kPeer, kStart + seconds(30)), none()) << "the lock ends at its end time";

    const auto later = kStart + seconds(31);
    lockout.record_failure(kPeer, later);
    EXPECT_EQ(lockout.remaining(kPeer, later), seconds(60)) << "the next failure locks again at once";
}

TEST(Lockout, ASuccessForgetsTheKeyButNotTheGlobalLock) {
    Lockout lockout;
    for (int i = 0; i < 4; ++i) lockout.record_failure(kPeer, kStart);
    lockout.reset(kPeer);
    for (int i = 0; i < 4; ++i) lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart), none())
        << "four failures after a success: the count began anew";
    lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart), seconds(30));

    for (int i = 0; i < 20; ++i) lockout.record_failure(key_of(i / 4), kStart);
    const auto now = kStart + seconds(1);
    lockout.reset(kPeer);
    EXPECT_TRUE(lockout.remaining(kPeer, now).has_value()) << "reset during a global lock";
    EXPECT_TRUE(lockout.remaining(key_of(999), now).has_value());
}

TEST(Lockout, ConcurrentFailuresAreAllCounted) {
    Lockout lockout;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lockout, t] {
            for (int i = 0; i < 5; ++i) lockout.record_failure(key_of(t * 5 + i), kStart);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(lockout.remaining(kPeer, kStart), seconds(30)) << "20 failures in total lock every peer";
}

TEST(Lockout, RefusalTextShowsWholeSecondsButAtLeastOne) {
    struct Case {
        Duration remaining;
        const char* text;
    };
    const std::vector<Case> cases = {
        {milliseconds(29'500), "gesperrt für 29 s"}, {seconds(30), "gesperrt für 30 s"},
        {milliseconds(999), "gesperrt für 1 s"},     {std::chrono::nanoseconds(1), "gesperrt für 1 s"},
        {seconds(86400), "gesperrt für 86400 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(lockout_text(c.remaining), c.text);
}

}  // namespace
}  // namespace kestavon::security

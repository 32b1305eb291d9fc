/*
 * Drives Lockout with explicit time points in place of waiting, so the expected lock times are
 * exact. Failures come in through record_failure or a settle that was not verified; remaining then
 * tells how long a key is still locked, by its own count or by the total over the keys. Tables pin
 * the thresholds: a key's own lock starts at 5 failures, the global one at 20. Cases build their
 * own Lockout, since counts would otherwise carry over from one to the next. Two tests settle or
 * record from several threads at once.
 */
#include "security/lockout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace kestavon::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Duration = Lockout::Duration;

// Spreads the low 16 bits of n over two bytes. With the first byte alone, key 1000 (0x03e8) would
// be the same key as 232 (0xe8).
identity::PublicKey key_of(int n) {
    identity::PublicKey k{};
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    return k;
}

// Read once, so that the tests' offsets from it are exact however long they run.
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
    // The largest count, 15, stays below the 20 failures that lock every peer, so only the key's
    // own lock can show. From the ninth failure the time no longer grows.
    const std::vector<Case> cases = {
        {1, none()},       {4, none()},        {5, seconds(30)},    {6, seconds(60)},
        {7, seconds(300)}, {8, seconds(1800)}, {9, seconds(86400)}, {15, seconds(86400)},
    };
    for (const auto& c : cases) {
        Lockout lockout;
        // All failures share one time point, so remaining gives the full duration set by the last
        // one.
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
    // The expected steps lie four failures apart: 20, 24, 28, 32 and 36. The pairs 19/20, 23/24
    // and 35/36 pin the edges.
    const std::vector<Case> cases = {
        {19, none()},        {20, seconds(30)},    {23, seconds(30)},
        {24, seconds(60)},   {28, seconds(300)},   {32, seconds(1800)},
        {35, seconds(1800)}, {36, seconds(86400)}, {60, seconds(86400)},
    };
    for (const auto& c : cases) {
        Lockout lockout;
        // Spread over keys so that no key reaches its own threshold.
        for (int i = 0; i < c.failures; ++i) lockout.record_failure(key_of(i / 4), kStart);
        // kPeer is key 1000, while 60 failures reach only keys 0 to 14, so this result comes from
        // the total alone.
        EXPECT_EQ(lockout.remaining(kPeer, kStart), c.lock) << c.failures << " failures, a key never seen";
    }
}

TEST(Lockout, RemainingIsTheLongerOfTheKeysAndTheGlobalLock) {
    // Key lock 60 s (6 failures), global lock 30 s (20 failures in all).
    Lockout key_longer;
    for (int i = 0; i < 6; ++i) key_longer.record_failure(kPeer, kStart);
    // 6 + 14 = 20 failures. The 14 fall on keys 0 to 3, at most four each, so no other key gets a
    // lock of its own.
    for (int i = 0; i < 14; ++i) key_longer.record_failure(key_of(i / 4), kStart);
    EXPECT_EQ(key_longer.remaining(kPeer, kStart), seconds(60));
    // Key 999 has no failures, so it shows the global lock by itself.
    EXPECT_EQ(key_longer.remaining(key_of(999), kStart), seconds(30));

    // Key lock 30 s (5 failures), global lock 60 s (24 failures in all).
    Lockout global_longer;
    for (int i = 0; i < 5; ++i) global_longer.record_failure(kPeer, kStart);
    // 5 + 19 = 24, the second global step, while kPeer's own count stays at the first key step.
    for (int i = 0; i < 19; ++i) global_longer.record_failure(key_of(i / 4), kStart);
    EXPECT_EQ(global_longer.remaining(kPeer, kStart), seconds(60));
}

TEST(Lockout, ALockRunsOutButTheCountStays) {
    Lockout lockout;
    for (int i = 0; i < 5; ++i) lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart + milliseconds(500)), milliseconds(29'500));
    EXPECT_EQ(lockout.remaining(kPeer, kStart + seconds(30)), none()) << "the lock ends at its end time";

    // One second past the end of the lock. The sixth failure gives 60 s counted from this moment,
    // not from kStart; a count that expired with the lock would give none.
    const auto later = kStart + seconds(31);
    lockout.record_failure(kPeer, later);
    EXPECT_EQ(lockout.remaining(kPeer, later), seconds(60)) << "the next failure locks again at once";
}

TEST(Lockout, ASuccessForgetsTheKeyButNotTheGlobalLock) {
    Lockout lockout;
    for (int i = 0; i < 4; ++i) lockout.record_failure(kPeer, kStart);
    lockout.reset(kPeer);
    // Without the reset these would be failures five to eight, and the lock would be 1800 s.
    for (int i = 0; i < 4; ++i) lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart), none())
        << "four failures after a success: the count began anew";
    lockout.record_failure(kPeer, kStart);
    EXPECT_EQ(lockout.remaining(kPeer, kStart), seconds(30));

    // Keys 0 to 4 get four failures each, which is enough for the global lock without kPeer's own.
    for (int i = 0; i < 20; ++i) lockout.record_failure(key_of(i / 4), kStart);
    const auto now = kStart + seconds(1);
    lockout.reset(kPeer);
    // Only the presence of a lock is checked, so this test does not fix how reset affects the
    // length of the global one.
    EXPECT_TRUE(lockout.remaining(kPeer, now).has_value()) << "reset during a global lock";
    EXPECT_TRUE(lockout.remaining(key_of(999), now).has_value());
}

TEST(Lockout, ConcurrentFailuresAreAllCounted) {
    Lockout lockout;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&lockout, t] {
            // The index t * 5 + i gives 20 different keys with one failure each, so only the total
            // can lock. A single lost update would leave it at 19 and remaining would be empty. t
            // is captured by copy because the loop goes on changing it.
            for (int i = 0; i < 5; ++i) lockout.record_failure(key_of(t * 5 + i), kStart);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(lockout.remaining(kPeer, kStart), seconds(30)) << "20 failures in total lock every peer";
}

using Kind = Lockout::Verdict::Kind;

// The verdicts of `n` confirmations of the given keys, settled one after
// another at the same moment, as parallel sessions that all passed the first
// lock check would bring them.
std::vector<Kind> settle_all(Lockout& lockout, int n, const std::function<identity::PublicKey(int)>& key,
                             bool verified, Lockout::GlobalLock global = Lockout::GlobalLock::Holds) {
    std::vector<Kind> out;
    // Verdicts are kept in call order, so a caller can see at which session the lock set in.
    for (int i = 0; i < n; ++i) out.push_back(lockout.settle(key(i), kStart, verified, global).kind);
    return out;
}

std::vector<Kind> repeat(std::size_t n, Kind k) {
    return std::vector<Kind>(n, k);
}

std::vector<Kind> concat(std::vector<Kind> a, const std::vector<Kind>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Lockout, SettlingAConfirmationChecksTheLockInTheSameStep) {
    struct Case {
        const char* name;
        int sessions;
        std::function<identity::PublicKey(int)> key;
        std::vector<Kind> verdicts;
    };
    // The failure that reaches the threshold is itself still Rejected; Locked starts with the next
    // session, the 21st or the 6th.
    const std::vector<Case> cases = {
        {"30 strangers with 30 keys: the 20th failure locks everybody", 30, [](int i) { return key_of(i); },
         concat(repeat(20, Kind::Rejected), repeat(10, Kind::Locked))},
        {"10 sessions of one key: its 5th failure locks it", 10, [](int) { return kPeer; },
         concat(repeat(5, Kind::Rejected), repeat(5, Kind::Locked))},
    };
    for (const auto& c : cases) {
        Lockout lockout;
        EXPECT_EQ(settle_all(lockout, c.sessions, c.key, false), c.verdicts) << c.name;
    }

    // Refusals under a lock are not counted: 20 in total still give the
    // first global duration.
    Lockout lockout;
    (void)settle_all(
        lockout, 40, [](int i) { return key_of(i); }, false);
    // Of the 40 sessions 20 were rejected and 20 refused. Counting the refusals would give 40
    // failures and a lock of 86400 s; instead 29 of the first 30 s are left.
    const auto verdict = lockout.settle(key_of(999), kStart + seconds(1), false);
    EXPECT_EQ(verdict.kind, Kind::Locked);
    EXPECT_EQ(verdict.locked_for, seconds(29));
}

TEST(Lockout, ARightCodeUnderALockIsNotLookedAt) {
    Lockout lockout;
    for (int i = 0; i < 5; ++i) lockout.record_failure(kPeer, kStart);
    // The code is right, yet the lock decides first: the verdict is not Accepted and the count is
    // not cleared.
    EXPECT_EQ(lockout.settle(kPeer, kStart, true).kind, Kind::Locked);
    // Still five failures: once the lock has run out, one more locks for 60 s.
    const auto later = kStart + seconds(31);
    EXPECT_EQ(lockout.settle(kPeer, later, false).kind, Kind::Rejected);
    EXPECT_EQ(lockout.remaining(kPeer, later), seconds(60));

    Lockout fresh;
    for (int i = 0; i < 4; ++i) fresh.record_failure(kPeer, kStart);
    // An accepted settlement clears the key's count as reset does; otherwise the next four
    // failures would bring it to eight and lock it.
    EXPECT_EQ(fresh.settle(kPeer, kStart, true).kind, Kind::Accepted);
    for (int i = 0; i < 4; ++i) fresh.record_failure(kPeer, kStart);
    EXPECT_EQ(fresh.remaining(kPeer, kStart), none()) << "the success forgot the four earlier failures";
}

TEST(Lockout, AProvenKeyIsSparedTheGlobalLockButNotItsOwn) {
    Lockout lockout;
    for (int i = 0; i < 36; ++i) lockout.record_failure(key_of(i), kStart);  // every peer: 24 h
    const auto spares = Lockout::GlobalLock::Spares;
    EXPECT_EQ(lockout.remaining(kPeer, kStart), seconds(86400));
    // Spares leaves the global lock out of the answer, and kPeer has no failures of its own yet.
    EXPECT_EQ(lockout.remaining(kPeer, kStart, spares), none());
    EXPECT_EQ(lockout.settle(kPeer, kStart, true, spares).kind, Kind::Accepted);
    EXPECT_EQ(lockout.settle(kPeer, kStart, true).kind, Kind::Locked) << "the same key, not spared";

    // Its own failures still count and lock it.
    EXPECT_EQ(settle_all(
                  lockout, 7, [](int) { return kPeer; }, false, spares),
              concat(repeat(5, Kind::Rejected), repeat(2, Kind::Locked)));
    // Five failures were counted and the two refusals were not; seven would give 300 s.
    EXPECT_EQ(lockout.remaining(kPeer, kStart, spares), seconds(30));
}

TEST(Lockout, ConcurrentSettlementsGetNoMoreVerdictsThanTheThreshold) {
    Lockout lockout;
    std::atomic<int> rejected = 0;
    std::atomic<int> locked = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // 40 sessions with 40 different keys, so only the global threshold of 20 applies.
                // Were the lock check and the count separate steps, several threads could pass the
                // check together and more than 20 would be rejected.
                const auto kind = lockout.settle(key_of(t * 5 + i), kStart, false).kind;
                ++(kind == Kind::Rejected ? rejected : locked);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(rejected.load(), 20);
    EXPECT_EQ(locked.load(), 20);
}

TEST(Lockout, RefusalTextShowsWholeSecondsButAtLeastOne) {
    struct Case {
        Duration remaining;
        const char* text;
    };
    // Fractions are cut off, not rounded: 29.5 s shows as 29. Anything below one second would
    // become 0 and is raised to 1.
    const std::vector<Case> cases = {
        {milliseconds(29'500), "gesperrt für 29 s"}, {seconds(30), "gesperrt für 30 s"},
        {milliseconds(999), "gesperrt für 1 s"},     {std::chrono::nanoseconds(1), "gesperrt für 1 s"},
        {seconds(86400), "gesperrt für 86400 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(lockout_text(c.remaining), c.text);
}

}  // namespace
}  // namespace kestavon::security

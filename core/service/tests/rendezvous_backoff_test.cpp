// The waits of the rendezvous loop between cycles, by how each cycle ended.

#include "service/rendezvous_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestavon::core {
namespace {

using std::chrono::milliseconds;
using Waits = std::vector<long>;

// Replays a sequence of cycle ends on one backoff and compares the wait that each call returns.
// The object carries its delay from call to call, so the order of the ends decides the numbers.
enum class End { Registration, Announce, Rejected, RejectedKept, Lost };

Waits waits(std::initializer_list<End> ends) {
    // Fresh for each sequence, so no case inherits a delay from the one before.
    RendezvousBackoff b{BackoffTimings{}};
    Waits out;
    for (End e : ends) {
        milliseconds w{};
        switch (e) {
            case End::Registration: w = b.registration_failed(); break;
            case End::Announce: w = b.announce_failed(); break;
            // True means the ID was dropped and the delay restarts; false keeps it doubling like a
            // failed announcement.
            case End::Rejected: w = b.id_rejected(true); break;
            case End::RejectedKept: w = b.id_rejected(false); break;
            case End::Lost: w = b.lost(); break;
        }
        // Division truncates to whole seconds, so a fraction would go unnoticed here.
        out.push_back(w.count() / 1000);
    }
    return out;
}

TEST(RendezvousBackoff, TheWaitsOfEveryKindOfEnd) {
    using enum End;
    struct Case {
        const char* name;
        std::initializer_list<End> ends;
        Waits seconds;
    };
    // A registration failure returns the delay, then doubles it; an announcement failure doubles
    // first. In "mixed", 2 leaves 4, the announcement makes it 8, and the loss resets it to 2.
    const Case cases[] = {
        {"registration failures",
         {Registration, Registration, Registration, Registration, Registration, Registration},
         {2, 4, 8, 16, 30, 30}},
        {"announcement failures", {Announce, Announce, Announce, Announce, Announce}, {4, 8, 16, 30, 30}},
        {"a lost cycle starts the doubling over", {Announce, Announce, Lost, Announce}, {4, 8, 2, 4}},
        {"a rejected ID is registered anew after a second",
         {Announce, Announce, Rejected, Registration, Registration},
         {4, 8, 1, 1, 2}},
        {"a rejected ID that could not be dropped keeps doubling",
         {RejectedKept, RejectedKept, RejectedKept, RejectedKept, RejectedKept},
         {4, 8, 16, 30, 30}},
        {"mixed", {Registration, Announce, Lost, Registration}, {2, 8, 2, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(waits(c.ends), c.seconds) << c.name;
}

TEST(RendezvousBackoff, ShrunkTimingsScaleEveryWait) {
    RendezvousBackoff b{
        BackoffTimings{milliseconds(20), milliseconds(70), milliseconds(5), milliseconds(15)}};
    EXPECT_EQ(b.registration_failed(), milliseconds(20));
    EXPECT_EQ(b.announce_failed(), milliseconds(70));  // 80, capped
    EXPECT_EQ(b.id_rejected(true), milliseconds(5));
    // Differs from the initial 20, which shows that a loss has its own timing.
    EXPECT_EQ(b.lost(), milliseconds(15));
    EXPECT_EQ(b.delay(), milliseconds(15));
}

}  // namespace
}  // namespace kestavon::core

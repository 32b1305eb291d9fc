#pragma once
// How long the rendezvous loop waits before its next cycle, by how the last
// one ended. No I/O: the loop asks, then sleeps.
//
// From the start value, repeated registration failures wait start, 2×, 4×, …
// up to the cap; repeated announcement failures double first and then wait
// (so 4, 8, 16, 30 s with the real values); a server that rejected the
// device's ID is asked again after the short re-registration pause once the
// ID is gone; a cycle lost after it was online waits the lost pause and
// starts the doubling over.

#include <algorithm>
#include <chrono>

namespace kestavon::core {

struct BackoffTimings {
    std::chrono::milliseconds start{2'000};
    std::chrono::milliseconds cap{30'000};
    std::chrono::milliseconds reregister{1'000};  // after the stored ID was dropped on the server's word
    std::chrono::milliseconds lost{2'000};        // after an online announcement ended
};

class RendezvousBackoff {
public:
    explicit RendezvousBackoff(BackoffTimings t) : t_(t), delay_(t.start) {}

    // Each returns the time to wait now.
    std::chrono::milliseconds registration_failed() {
        const auto wait = delay_;
        delay_ = doubled();
        return wait;
    }
    std::chrono::milliseconds announce_failed() {
        delay_ = doubled();
        return delay_;
    }
    // The server rejected the ID. `id_dropped`: the stored ID was deleted, so
    // the next cycle registers anew at once; when the deletion failed the
    // same ID would be announced again, so the doubling goes on instead of a
    // retry every second for good.
    std::chrono::milliseconds id_rejected(bool id_dropped) {
        if (!id_dropped) return announce_failed();
        delay_ = t_.reregister;
        return delay_;
    }
    std::chrono::milliseconds lost() {
        delay_ = t_.lost;
        return delay_;
    }

    std::chrono::milliseconds delay() const { return delay_; }

private:
    std::chrono::milliseconds doubled() const { return std::min(2 * delay_, t_.cap); }

    BackoffTimings t_;
    std::chrono::milliseconds delay_;
};

}  // namespace kestavon::core

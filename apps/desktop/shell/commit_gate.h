#pragma once
// The one point up to which blocking work can be called off by a caller that
// stopped waiting for it (see blocking_work.h).

#include <atomic>

namespace kestavon::desktop {

// The one point up to which blocking work can be called off. Entering and
// calling off are one atomic step, so exactly one of them wins.
class CommitGate {
public:
    // The work, right before its first lasting step: true to go on (the
    // caller now waits for the outcome); false when the caller has given up:
    // change nothing and return.
    bool enter() { return settle(kEntered); }
    // The caller at its limit: true when the work has changed nothing and
    // never will.
    bool call_off() { return settle(kCalledOff); }

private:
    enum State { kOpen, kEntered, kCalledOff };
    bool settle(State wanted) {
        int seen = kOpen;
        return state_.compare_exchange_strong(seen, wanted) || seen == wanted;
    }
    std::atomic<int> state_{kOpen};
};

}  // namespace kestavon::desktop

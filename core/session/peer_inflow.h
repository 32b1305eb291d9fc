#pragma once
// What the controller takes from its peer on the control stream, as a policy
// without I/O: the time is passed in, and the loop acts on the answers.
//
// The controlled device is a stranger to the controller's program: it may
// send anything as fast as the link carries it. Three bounds keep it from
// flooding the user interface:
// - Every control message counts against a budget of messages per second
//   with a burst; a peer past it has no honest reason to be, and the session
//   ends (`admit_message` false).
// - Call signals count against a budget of signals and one of bytes per
//   second, each with a burst; a signal past either is dropped. An honest
//   call sends an offer or answer and a few dozen small candidates, well
//   within them.
// - Statistics reach the user interface at most once per stats interval:
//   the newest record wins, one that comes sooner waits in the one place
//   there is and is replaced by any later one (coalesced, never queued).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "session/session_event.h"
#include "session/timings.h"

namespace kestavon::session {

// A budget of units per second with a burst, as a generic cell rate: each
// unit costs 1/rate of a second, and the budget lets the cost run ahead of
// the time by at most the burst.
class RateBudget {
public:
    using Clock = std::chrono::steady_clock;

    // A rate of 0 admits nothing.
    RateBudget(std::uint64_t per_second, std::uint64_t burst);

    // Takes `units` when the budget holds them at `now`; false (and nothing
    // taken) when it does not. More units than the burst never fit.
    bool take(Clock::time_point now, std::uint64_t units = 1);

private:
    std::chrono::nanoseconds cost(std::uint64_t units) const;

    std::uint64_t per_second_;
    std::chrono::nanoseconds burst_;
    // When the units taken so far are paid for.
    std::optional<Clock::time_point> paid_until_;
};

class PeerInflow {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerInflow(const Timings& timings);

    // Every control message of the peer, before it is looked at. False once
    // the peer is past its message budget: the session is to end.
    bool admit_message(Clock::time_point now);

    // A call signal of `bytes` (its encoded size) that passed the size check:
    // true to forward it, false to drop it.
    bool admit_call_signal(Clock::time_point now, std::size_t bytes);

    // A Stats record: returned when it may go out now, else kept (replacing
    // any kept one) until `stats_due`.
    std::optional<event::Stats> offer_stats(Clock::time_point now, event::Stats stats);
    // When the kept record may go out; none when none is kept.
    std::optional<Clock::time_point> stats_due() const;
    // The kept record once it is due, else none.
    std::optional<event::Stats> take_due_stats(Clock::time_point now);

private:
    RateBudget messages_;
    RateBudget call_signals_;
    RateBudget call_signal_bytes_;
    Clock::duration stats_interval_;
    std::optional<Clock::time_point> last_stats_;
    std::optional<event::Stats> kept_stats_;
};

}  // namespace kestavon::session

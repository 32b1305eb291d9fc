/*
 * Meters what a peer sends against the time the caller passes in. RateBudget turns units into time
 * and stores a single instant, up to which the units taken are paid for. PeerInflow keeps separate
 * budgets for messages and for call signals, plus one slot for statistics: a record that
 * offer_stats keeps is collected by take_due_stats once stats_due is reached.
 */
#include "session/peer_inflow.h"

#include <algorithm>
#include <limits>

namespace kestavon::session {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

RateBudget::RateBudget(std::uint64_t per_second, std::uint64_t burst)
    : per_second_(per_second), burst_(per_second == 0 ? std::chrono::nanoseconds(0) : cost(burst)) {}

std::chrono::nanoseconds RateBudget::cost(std::uint64_t units) const {
    // With a burst of zero at this rate, even a request for zero units costs more than the budget
    // holds.
    if (per_second_ == 0) return std::chrono::nanoseconds::max();
    // Far beyond any burst: saturates instead of overflowing.
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNanosPerSecond;
    if (units > limit) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(units * kNanosPerSecond / per_second_));
}

bool RateBudget::take(Clock::time_point now, std::uint64_t units) {
    const auto c = cost(units);
    if (c > burst_) return false;
    // An instant already past is moved up to now, so idle time never saves up more than one burst.
    const Clock::time_point from = paid_until_ ? std::max(*paid_until_, now) : now;
    // At 10 per second with a burst of 5, a unit costs 100 ms and the burst is 500 ms: five units
    // fit at one instant, a sixth would reach 600 ms and is refused, and 100 ms later one more
    // fits.
    if ((from - now) + c > burst_) return false;
    paid_until_ = from + c;
    return true;
}

PeerInflow::PeerInflow(const Timings& t)
    : messages_(t.peer_messages_per_second, t.peer_message_burst),
      call_signals_(t.call_signals_per_second, t.call_signal_burst),
      call_signal_bytes_(t.call_signal_bytes_per_second, t.call_signal_byte_burst),
      stats_interval_(t.stats_interval) {}

bool PeerInflow::admit_message(Clock::time_point now) {
    return messages_.take(now);
}

bool PeerInflow::admit_call_signal(Clock::time_point now, std::size_t bytes) {
    // Both budgets must hold it before either is charged: a signal refused
    // for its bytes costs no count, and the other way round.
    RateBudget count = call_signals_;
    RateBudget size = call_signal_bytes_;
    if (!count.take(now) || !size.take(now, bytes)) return false;
    call_signals_ = count;
    call_signal_bytes_ = size;
    return true;
}

std::optional<event::Stats> PeerInflow::offer_stats(Clock::time_point now, event::Stats stats) {
    if (!last_stats_ || now - *last_stats_ >= stats_interval_) {
        last_stats_ = now;
        kept_stats_.reset();  // this one is newer
        return stats;
    }
    kept_stats_ = std::move(stats);
    return std::nullopt;
}

std::optional<PeerInflow::Clock::time_point> PeerInflow::stats_due() const {
    if (!kept_stats_ || !last_stats_) return std::nullopt;
    return *last_stats_ + stats_interval_;
}

std::optional<event::Stats> PeerInflow::take_due_stats(Clock::time_point now) {
    const auto due = stats_due();
    if (!due || now < *due) return std::nullopt;
    last_stats_ = now;
    auto out = std::move(kept_stats_);
    // A moved-from optional still counts as holding a value, so without the reset stats_due would
    // go on reporting a record already handed out.
    kept_stats_.reset();
    return out;
}

}  // namespace kestavon::session

#include "session/rate_controller.h"

#include <algorithm>

namespace kestavon::session {

float interval_loss_percent(PacketCounts before, PacketCounts now) {
    const std::uint64_t sent = now.sent > before.sent ? now.sent - before.sent : 0;
    const std::uint64_t lost = now.lost > before.lost ? now.lost - before.lost : 0;
    return static_cast<float>(100.0 * static_cast<double>(lost) / static_cast<double>(std::max<std::uint64_t>(sent, 1)));
}

RateController::RateController(Clock::time_point start, PacketCounts baseline, const Timings& timings,
                               std::uint64_t acked_at_start)
    : step_interval_(timings.rate_step),
      stable_after_(timings.rate_stable),
      queue_limit_(timings.rate_queue_delay),
      rtt_window_(timings.rate_rtt_base_window),
      delivery_window_(timings.rate_delivery_window),
      last_step_(start),
      previous_counts_(baseline) {
    acked_.push_back({start, acked_at_start});
}

void RateController::set_caps(std::uint32_t max_kbps, std::uint32_t max_fps) {
    if (max_kbps != 0) cap_kbps_ = max_kbps;
    if (max_fps != 0) cap_fps_ = max_fps;
}

RateTarget RateController::step(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts) {
    return apply(now, rtt, counts, false);
}

RateTarget RateController::step(Clock::time_point now, const LinkReading& reading) {
    note_delivery(now, reading.bytes_acked);
    note_rtt(now, reading);
    return apply(now, reading.rtt, reading.counts, true);
}

void RateController::note_delivery(Clock::time_point now, std::uint64_t bytes_acked) {
    // A count that went backwards is no reading of the same connection:
    // start over from it.
    if (!acked_.empty() && bytes_acked < acked_.back().value) acked_.clear();
    acked_.push_back({now, bytes_acked});
    // Keeps one reading at or before the window's start, so the rate spans
    // the whole window once it can.
    while (acked_.size() > 2 && acked_[1].at <= now - delivery_window_) acked_.pop_front();
    while (acked_.size() > kMaxHistory) acked_.pop_front();
    delivered_kbps_.reset();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - acked_.front().at).count();
    if (acked_.size() >= 2 && span > 0) {
        // Bytes per millisecond × 8 are kbit/s.
        const std::uint64_t kbps =
            (acked_.back().value - acked_.front().value) * 8 / static_cast<std::uint64_t>(span);
        delivered_kbps_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, UINT32_MAX));
    }
}

void RateController::note_rtt(Clock::time_point now, const LinkReading& reading) {
    auto add = [&](std::uint64_t ns) {
        while (!rtt_lows_.empty() && rtt_lows_.back().value >= ns) rtt_lows_.pop_back();
        rtt_lows_.push_back({now, ns});
    };
    if (reading.latest_rtt.count() > 0) add(static_cast<std::uint64_t>(reading.latest_rtt.count()));
    // The transport's all-time lowest is recent only when it just fell.
    const auto min_rtt = static_cast<std::uint64_t>(std::max<std::int64_t>(reading.min_rtt.count(), 0));
    if (min_rtt > 0 && (last_min_rtt_ == 0 || min_rtt < last_min_rtt_)) add(min_rtt);
    if (min_rtt > 0) last_min_rtt_ = min_rtt;
    while (!rtt_lows_.empty() && rtt_lows_.front().at < now - rtt_window_) rtt_lows_.pop_front();
    while (rtt_lows_.size() > kMaxHistory) rtt_lows_.pop_front();

    queue_delay_ = std::chrono::nanoseconds(0);
    if (!rtt_lows_.empty()) {
        const std::chrono::nanoseconds base(static_cast<std::int64_t>(rtt_lows_.front().value));
        if (reading.rtt > base) queue_delay_ = reading.rtt - base;
    }
}

std::uint32_t RateController::queue_step_down() const {
    using namespace std::chrono_literals;
    const std::uint64_t q_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::min<std::chrono::nanoseconds>(queue_delay_, 500ms))
                                       .count());
    std::uint64_t next = kbps_ * 3ull / 4;
    if (delivered_kbps_) next = std::uint64_t{*delivered_kbps_} * 9 / 10 * (1000 - q_ms) / 1000;
    next = std::min<std::uint64_t>(next, kbps_ - kbps_ / 10);
    next = std::max<std::uint64_t>(next, kbps_ / 2);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(next, kMinKbps));
}

RateTarget RateController::apply(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts,
                                 bool follow_link) {
    using namespace std::chrono_literals;

    bool jumped = false;
    if (previous_rtt_) {
        const std::chrono::nanoseconds d = rtt > *previous_rtt_ ? rtt - *previous_rtt_ : *previous_rtt_ - rtt;
        jumped = d > *previous_rtt_ / 4 + 5ms;
    }
    previous_rtt_ = rtt;

    interval_loss_ = session::interval_loss_percent(previous_counts_, counts);
    previous_counts_ = counts;

    bool queued = false, growing = false;
    if (follow_link) {
        queued = queue_delay_ > queue_limit_;
        // Ours to drain only while we send more than the link delivers: a
        // queue that stands while the link carries all we send is a slower
        // path (or someone else's traffic), which the base window absorbs.
        const bool overdriven = !delivered_kbps_ || *delivered_kbps_ < kbps_ - kbps_ / 20;
        growing = queued && overdriven && (!previous_queue_delay_ || queue_delay_ >= *previous_queue_delay_);
        previous_queue_delay_ = queue_delay_;
    }

    if (interval_loss_ > kLossThresholdPercent) {
        kbps_ = std::max(kMinKbps, kbps_ * 3 / 4);
        fps_ = fps_ / 2 < 6 ? kLowestFps : fps_ / 2;
        stable_since_.reset();
    } else if (growing) {
        kbps_ = queue_step_down();
        stable_since_.reset();
    } else if (queued || jumped) {
        stable_since_.reset();
    } else {
        if (!stable_since_) stable_since_ = now;
        if (now - *stable_since_ >= stable_after_) {
            std::uint32_t grown = std::min(kMaxKbps, kbps_ + kbps_ / 10);
            if (follow_link && delivered_kbps_) {
                const std::uint64_t limit = std::uint64_t{*delivered_kbps_} * 5 / 4;
                grown = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(grown, std::max<std::uint64_t>(kbps_, limit)));
            }
            kbps_ = grown;
            fps_ = kMaxFps;
            stable_since_ = now;
        }
    }
    last_step_ = now;
    return target();
}

RateTarget RateController::target() const {
    return {std::min(kbps_, cap_kbps_), std::min(fps_, cap_fps_)};
}

}  // namespace kestavon::session

#include "session/rate_controller.h"

#include <algorithm>

namespace kestavon::session {

float interval_loss_percent(PacketCounts before, PacketCounts now) {
    const std::uint64_t sent = now.sent > before.sent ? now.sent - before.sent : 0;
    const std::uint64_t lost = now.lost > before.lost ? now.lost - before.lost : 0;
    return static_cast<float>(100.0 * static_cast<double>(lost) / static_cast<double>(std::max<std::uint64_t>(sent, 1)));
}

RateController::RateController(Clock::time_point start, PacketCounts baseline, const Timings& timings)
    : step_interval_(timings.rate_step),
      stable_after_(timings.rate_stable),
      last_step_(start),
      previous_counts_(baseline) {}

void RateController::set_caps(std::uint32_t max_kbps, std::uint32_t max_fps) {
    if (max_kbps != 0) cap_kbps_ = max_kbps;
    if (max_fps != 0) cap_fps_ = max_fps;
}

RateTarget RateController::step(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts) {
    using namespace std::chrono_literals;

    bool jumped = false;
    if (previous_rtt_) {
        const std::chrono::nanoseconds d = rtt > *previous_rtt_ ? rtt - *previous_rtt_ : *previous_rtt_ - rtt;
        jumped = d > *previous_rtt_ / 4 + 5ms;
    }
    previous_rtt_ = rtt;

    interval_loss_ = session::interval_loss_percent(previous_counts_, counts);
    previous_counts_ = counts;

    if (interval_loss_ > kLossThresholdPercent) {
        kbps_ = std::max(kMinKbps, kbps_ * 3 / 4);
        fps_ = fps_ / 2 < 6 ? kLowestFps : fps_ / 2;
        stable_since_.reset();
    } else if (jumped) {
        stable_since_.reset();
    } else {
        if (!stable_since_) stable_since_ = now;
        if (now - *stable_since_ >= stable_after_) {
            kbps_ = std::min(kMaxKbps, kbps_ + kbps_ / 10);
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

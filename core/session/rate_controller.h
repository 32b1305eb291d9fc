#pragma once
// Bitrate and frame rate of one streaming run, adapted to the connection.
//
// Every step with more than 2 % of the packets sent since the previous step
// lost takes a quarter off the bitrate (down to 800 kbit/s) and halves the
// frame rate (down to 5 fps). A round-trip time that jumps by more than a
// quarter of its previous value plus 5 ms restarts the wait for stability;
// once the path has been steady for 3 s the bitrate grows by a tenth (up to
// 20,000 kbit/s) and the frame rate returns to 60. The user's caps limit
// what the encoder is asked for, never the rate itself.
//
// No I/O and no clock of its own: the streaming task passes in the time and
// the transport's readings, so tests steer it step by step.

#include <chrono>
#include <cstdint>
#include <optional>

#include "session/timings.h"

namespace kestavon::session {

// What the encoder is asked to run at.
struct RateTarget {
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const RateTarget&, const RateTarget&) = default;
};

// A connection's packet counts since it began; both only ever grow.
struct PacketCounts {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
};

class RateController {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kStartKbps = 6'000;
    static constexpr std::uint32_t kMinKbps = 800;
    static constexpr std::uint32_t kMaxKbps = 20'000;
    static constexpr std::uint32_t kMaxFps = 60;
    static constexpr std::uint32_t kLowestFps = 5;  // what a halving below 6 gives
    static constexpr float kLossThresholdPercent = 2.0f;

    // `baseline`: the connection's counts when the run starts, so the first
    // step sees only what was lost since. From `timings`: rate_step (at least
    // this long between two steps) and rate_stable (steady this long before
    // the rate grows).
    RateController(Clock::time_point start, PacketCounts baseline, const Timings& timings);

    // A non-zero value replaces that cap; 0 keeps it. Takes effect with the
    // next step.
    void set_caps(std::uint32_t max_kbps, std::uint32_t max_fps);

    bool step_due(Clock::time_point now) const { return now - last_step_ >= step_interval_; }

    // One step with the connection's current round-trip estimate and its
    // counts. Returns what the encoder is to be set to.
    RateTarget step(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts);

    // The rate capped by the user's limits.
    RateTarget target() const;
    // The rate itself, before the caps: what the statistics report.
    std::uint32_t bitrate_kbps() const { return kbps_; }
    std::uint32_t fps() const { return fps_; }
    // The loss the last step judged by: 100 × lost ÷ sent over its interval.
    float interval_loss_percent() const { return interval_loss_; }

private:
    std::chrono::milliseconds step_interval_;
    std::chrono::milliseconds stable_after_;
    std::uint32_t kbps_ = kStartKbps;
    std::uint32_t fps_ = kMaxFps;
    std::uint32_t cap_kbps_ = kMaxKbps;
    std::uint32_t cap_fps_ = kMaxFps;
    std::optional<std::chrono::nanoseconds> previous_rtt_;
    std::optional<Clock::time_point> stable_since_;
    Clock::time_point last_step_;
    PacketCounts previous_counts_;
    float interval_loss_ = 0.0f;
};

// 100 × (lost since `before`) ÷ (sent since `before`); a divisor of 0 counts as 1.
float interval_loss_percent(PacketCounts before, PacketCounts now);

}  // namespace kestavon::session

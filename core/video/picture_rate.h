#pragma once
// How many pictures a second really reach the encoder, from their capture
// times. The library's rate control sizes every picture as its bitrate
// divided by the frame rate it is told, whatever the pictures' time stamps
// say, so it spends its bitrate only when told the rate the pictures come
// at: told 60 while the screen changes 30 times a second it sends half.
//
// The estimate is quick to believe a faster rate and slow to believe a
// slower one, and never counts an interval longer than
// `PictureRateTimings::longest_interval`: a rate guessed too high only makes
// pictures a little smaller, one guessed too low makes each of them a queue
// of its own on a slow link (the first moving picture after a still screen,
// sized for the seconds the screen stood still).
//
// No clock of its own: the capture times are passed in.

#include <chrono>
#include <optional>

namespace kestavon::video {

struct PictureRateTimings {
    // The longest gap between two pictures that counts as such: after a
    // pause the next picture gets at most this share of a second's bitrate.
    std::chrono::milliseconds longest_interval{100};
};

class PictureRate {
public:
    using Clock = std::chrono::steady_clock;

    explicit PictureRate(PictureRateTimings timings = {}) : timings_(timings) {}

    // One picture captured at `captured_at`. A time that is not set (the
    // clock's epoch), or not later than the previous picture's, tells
    // nothing and is left out.
    void note(Clock::time_point captured_at);

    // Pictures per second; none until two pictures have told an interval.
    std::optional<double> per_second() const;

private:
    PictureRateTimings timings_;
    std::optional<Clock::time_point> previous_;
    std::optional<std::chrono::duration<double>> interval_;  // smoothed
};

}  // namespace kestavon::video

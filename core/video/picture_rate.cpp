#include "video/picture_rate.h"

#include <algorithm>

namespace kestavon::video {
namespace {

// An interval under half the estimate is a faster rate: taken at once.
// Others move the estimate by an eighth of the difference, which smooths a
// capturer's jitter (a few milliseconds either way) to within a picture a
// second and follows a slower rate within a second or so.
constexpr double kSmoothing = 1.0 / 8.0;

}  // namespace

void PictureRate::note(Clock::time_point captured_at) {
    if (captured_at == Clock::time_point{}) return;
    if (previous_ && captured_at <= *previous_) return;
    const std::optional<Clock::time_point> before = previous_;
    previous_ = captured_at;
    if (!before) return;

    const std::chrono::duration<double> longest = timings_.longest_interval;
    const std::chrono::duration<double> gap =
        std::min<std::chrono::duration<double>>(captured_at - *before, longest);
    if (!interval_ || gap < *interval_ / 2) {
        interval_ = gap;
        return;
    }
    *interval_ += (gap - *interval_) * kSmoothing;
}

std::optional<double> PictureRate::per_second() const {
    if (!interval_ || interval_->count() <= 0) return std::nullopt;
    return 1.0 / interval_->count();
}

}  // namespace kestavon::video

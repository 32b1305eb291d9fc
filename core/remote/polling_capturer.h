#pragma once
// The screen capturer's policy over a blocking screen source: one grab per
// attempt on the blocking pool, unchanged pictures held back, a still screen
// looked at no more often than the attempt interval, the pointer mapped into
// the picture. A pointer that moved on a still screen counts as a change: the
// same picture goes out again with the new position, so the controller's
// pointer follows at the attempt rate rather than once per hold-back window.
// A sign of drawing from the source's change hint ends the wait early: the
// screen is looked at the hint delay after it, once drawing that takes
// several requests has landed, rather than at the next attempt.

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include "remote/screen_capturer.h"
#include "remote/screen_source.h"
#include "remote/timings.h"

namespace kestavon::remote {

// The pointer as fractions of the monitor: visible only when it is on this
// screen, its cursor is shown and both fractions lie in 0..1.
struct PointerFraction {
    bool visible = false;
    float x = 0.0f, y = 0.0f;

    // A hidden pointer is a hidden pointer wherever it is.
    friend bool operator==(const PointerFraction& a, const PointerFraction& b) {
        return a.visible == b.visible && (!a.visible || (a.x == b.x && a.y == b.y));
    }
};
PointerFraction pointer_fraction(const PointerSample& p, const MonitorRecord& monitor);

class PollingCapturer final : public ScreenCapturer {
public:
    // `monitors` must not be empty. Grabs run on `blocking`, one at a time;
    // the source stays alive while an abandoned grab finishes. An abandoned
    // grab is not repeated behind itself: the next attempt waits for it and
    // takes its picture when it answers the same question, so at most one grab
    // is ever queued, however often attempts are abandoned.
    PollingCapturer(std::vector<MonitorRecord> monitors, std::shared_ptr<ScreenSource> source,
                    asio::any_io_executor blocking, Timings timings);

    std::vector<MonitorInfo> monitors() const override;
    rt::Result<void, CaptureError> select_monitor(std::uint32_t index) override;
    asio::awaitable<rt::Result<CapturedFrame, CaptureError>> next_frame() override;

    std::uint32_t selected() const { return selected_; }

private:
    using Clock = rt::Clock;
    struct PendingGrab;
    struct Delivered {
        rt::SharedBytes bytes;
        std::uint64_t generation = 0;
        PointerFraction pointer;
    };

    // The outcome of the grab for `request`: the pending one when it asked the
    // same, else a new one. Empty when the wait was cancelled; the grab then
    // stays pending for the next attempt.
    asio::awaitable<std::optional<rt::Result<Grab, std::string>>> take_grab(GrabRequest request);
    // The wait after a look that found the screen unchanged; `drawn`: the
    // source saw drawing since. False when cancelled.
    asio::awaitable<bool> pause_unchanged(Clock::time_point attempt_start, bool drawn);

    std::vector<MonitorRecord> monitors_;
    std::uint32_t selected_;
    std::shared_ptr<ScreenSource> source_;
    asio::strand<asio::any_io_executor> jobs_;
    Timings timings_;
    std::optional<Delivered> last_;
    Clock::time_point last_delivery_{};
    std::shared_ptr<PendingGrab> pending_;  // a grab queued or running whose outcome nobody took yet
    // A duplicate of the source's change hint, made at the first pause.
    std::optional<asio::posix::stream_descriptor> hint_;
    bool hint_looked_up_ = false;
};

}  // namespace kestavon::remote

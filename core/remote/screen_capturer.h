#pragma once
// Pictures of one monitor at a time. Owned by one user at a time (the
// controlled session, then its streaming task); it may move between threads but
// is never used by two tasks at once and locks nothing.

#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "remote/capture_error.h"
#include "remote/monitor.h"
#include "runtime/result.h"
#include "video/captured_frame.h"

namespace kestavon::remote {

using video::CapturedFrame;
using video::PixelFormat;

class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;

    // The monitors as listed when the capturer was opened, in that order.
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // NoSuchMonitor (and nothing changes) unless index is below the number of
    // monitors. The next picture of the newly selected monitor comes at once.
    virtual rt::Result<void, CaptureError> select_monitor(std::uint32_t index) = 0;
    // The next picture that differs from the last one delivered, or the same
    // picture again once it has been held back long enough. The capture itself
    // runs on the blocking pool. Cancelling the operation (for example by losing
    // a race against a command) ends the wait at once and leaves the capturer
    // as it was; the capturer must outlive the operation.
    virtual asio::awaitable<rt::Result<CapturedFrame, CaptureError>> next_frame() = 0;
};

}  // namespace kestavon::remote

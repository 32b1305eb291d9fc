#pragma once
// What the controlled session tells its streaming task, and what the task
// hands back. The session forwards the controller's monitor, quality and
// keyframe requests; the task reports statistics and where its latest
// picture sits.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "protocol/messages.h"
#include "remote/monitor.h"

namespace kestavon::session {

namespace stream {
struct SelectMonitor {
    std::uint32_t index = 0;
    friend bool operator==(const SelectMonitor&, const SelectMonitor&) = default;
};
struct RequestKeyframe {
    friend bool operator==(const RequestKeyframe&, const RequestKeyframe&) = default;
};
// A 0 in max_kbps or max_fps keeps that cap.
struct SetQuality {
    bool paused = false;
    std::uint32_t max_kbps = 0;
    std::uint32_t max_fps = 0;
    friend bool operator==(const SetQuality&, const SetQuality&) = default;
};
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace stream

using StreamCommand = std::variant<stream::SelectMonitor, stream::RequestKeyframe, stream::SetQuality, stream::Stop>;

// The session awaits room on the command channel; the task offers statistics
// without waiting and drops a record that finds its channel full.
inline constexpr std::size_t STREAM_COMMAND_CAPACITY = 16;
inline constexpr std::size_t STREAM_STATS_CAPACITY = 4;

// Before the first picture: the first monitor's size at 0, 0, or 1 × 1 when
// the capturer lists no monitor.
inline remote::FramePlacement initial_placement(const std::vector<remote::MonitorInfo>& monitors) {
    if (monitors.empty()) return {0, 0, 1, 1};
    return {0, 0, monitors.front().width, monitors.front().height};
}

}  // namespace kestavon::session

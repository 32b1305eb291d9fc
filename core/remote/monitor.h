#pragma once
// Monitors as the capturer lists them, and where the latest picture sits.

#include <cstdint>
#include <string>
#include <vector>

namespace kestavon::remote {

// The capturer's own record of one monitor. Coordinates are pixels of the
// virtual screen (the X root window); right and bottom are exclusive.
struct MonitorRecord {
    std::string name;
    std::uint32_t index = 0;  // position in the capturer's list
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 1.0f;
    bool primary = false;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    friend bool operator==(const MonitorRecord&, const MonitorRecord&) = default;
};

// What the session reports of a monitor to the controller: the record without
// its rectangle.
struct MonitorInfo {
    std::uint32_t index = 0;
    std::string name;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float scale = 1.0f;
    bool primary = false;

    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

inline MonitorInfo to_monitor_info(const MonitorRecord& r) {
    return {r.index, r.name, r.width, r.height, r.scale, r.primary};
}

// Index of the first primary record, else 0.
inline std::uint32_t primary_index(const std::vector<MonitorRecord>& monitors) {
    for (const MonitorRecord& m : monitors)
        if (m.primary) return m.index;
    return 0;
}

// Where the latest captured picture sits on the virtual screen. The streaming
// task publishes one per picture; the injector maps pointer positions into it.
struct FramePlacement {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const FramePlacement&, const FramePlacement&) = default;
};

}  // namespace kestavon::remote

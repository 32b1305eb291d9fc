#pragma once
// One received video frame as a controller session gets it from the reader of
// a video frame stream.

#include <cstdint>
#include <optional>

#include "runtime/shared_bytes.h"

namespace kestavon::net {

// The mouse pointer as fractions of the monitor, 0.0 to 1.0.
struct PointerPosition {
    float x = 0;
    float y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

struct VideoFrame {
    rt::SharedBytes payload;  // one H.264 access unit, Annex B; a view of the stream's buffer
    std::uint64_t sequence = 0;
    std::uint64_t captured_at_ms = 0;  // Unix milliseconds; 0 when the header carried none
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t monitor = 0;
    bool keyframe = false;
    std::optional<PointerPosition> pointer;  // none when the pointer was not visible
};

}  // namespace kestavon::net

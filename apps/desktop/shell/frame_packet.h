#pragma once
// One video frame as one binary message to its session window: a packed
// 25-byte header, every field little-endian, then the H.264 access unit as
// received (Annex B), no padding, no trailer.
//
//   offset 0   u8   flags: bit 0 keyframe, bit 1 cursor present
//          1   u64  sequence
//          9   u32  width
//         13   u32  height
//         17   f32  cursor x (fraction of the width; 0 without cursor)
//         21   f32  cursor y (fraction of the height; 0 without cursor)
//         25   n    access unit

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/framing/video_frame.h"

namespace kestavon::desktop {

inline constexpr std::size_t kFramePacketHeaderSize = 25;

// One allocation of exactly 25 + n bytes and one copy of the payload.
std::vector<std::uint8_t> frame_packet(const net::VideoFrame& frame);

}  // namespace kestavon::desktop

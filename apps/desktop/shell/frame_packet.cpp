/*
 * Lays out one video frame as a single byte message by moving a write position through a buffer
 * sized beforehand. The order of the put calls is the wire format.
 */
#include "shell/frame_packet.h"

#include <bit>
#include <cstring>

namespace kestavon::desktop {
namespace {

static_assert(std::endian::native == std::endian::little, "the header is written in the machine's order");

// Copies exactly sizeof(T) bytes, so the argument's type sets the field's width; memcpy also
// allows the unaligned offsets, such as the sequence at 1.
template <class T>
std::uint8_t* put(std::uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

}  // namespace

std::vector<std::uint8_t> frame_packet(const net::VideoFrame& frame) {
    std::vector<std::uint8_t> packet(kFramePacketHeaderSize + frame.payload.size());
    std::uint8_t flags = frame.keyframe ? 1 : 0;
    // A keyframe with a cursor gives 1 | 2 = 3.
    if (frame.pointer) flags |= 2;
    std::uint8_t* at = packet.data();
    at = put(at, flags);
    at = put(at, frame.sequence);
    at = put(at, frame.width);
    at = put(at, frame.height);
    at = put(at, frame.pointer ? frame.pointer->x : 0.0f);
    at = put(at, frame.pointer ? frame.pointer->y : 0.0f);
    if (!frame.payload.empty()) std::memcpy(at, frame.payload.data(), frame.payload.size());
    return packet;
}

}  // namespace kestavon::desktop

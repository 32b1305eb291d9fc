#pragma once
// The OpenH264 settings of one encoder instance, and when a rate change needs
// a new instance. Kept apart from the encoder so the choices can be checked
// without running the codec.

#include <cstdint>

#include <wels/codec_api.h>

namespace kestavon::video {

inline constexpr std::uint32_t MIN_TARGET_KBPS = 200;
// The library's size limit, checked before initialising an instance.
inline constexpr std::uint32_t MAX_LONG_SIDE = 3840;
inline constexpr std::uint32_t MAX_SHORT_SIDE = 2160;

// What the library is told for a target of kbps: bits per second, at least
// MIN_TARGET_KBPS.
constexpr int library_bitrate(std::uint32_t kbps) {
    const std::uint64_t bits = std::uint64_t{kbps < MIN_TARGET_KBPS ? MIN_TARGET_KBPS : kbps} * 1000;
    return static_cast<int>(bits < 2'000'000'000 ? bits : 2'000'000'000);
}

// How many slices (and library threads, one per slice) a picture is encoded
// in: one per 960 × 540 pixels, 1 to 4. The library runs one thread per slice,
// so a 1080p picture of moving content is encoded on four threads, and a
// 720p one (what slow links carry) keeps the single slice that packs the
// bits best at low rates.
inline constexpr std::uint32_t MAX_SLICES = 4;
constexpr std::uint32_t slices_for(std::uint32_t width, std::uint32_t height) {
    const std::uint64_t n = std::uint64_t{width} * height / (960u * 540u);
    return n < 1 ? 1 : n > MAX_SLICES ? MAX_SLICES : static_cast<std::uint32_t>(n);
}

// Fills the fields this system sets on top of the library's defaults for an
// even width × height picture at kbps and fps; every other field keeps its
// default.
SEncParamExt openh264_params(const SEncParamExt& defaults, std::uint32_t width, std::uint32_t height,
                             std::uint32_t kbps, std::uint32_t fps);

// True when moving from (old_kbps, old_fps) to (kbps, fps) is worth a new
// library encoder, should the running one refuse the new rate: a bitrate
// change of more than a quarter, or another frame rate.
constexpr bool rate_change_rebuilds(std::uint32_t old_kbps, std::uint32_t old_fps, std::uint32_t kbps,
                                    std::uint32_t fps) {
    std::uint64_t diff = kbps > old_kbps ? kbps - old_kbps : old_kbps - kbps;
    return fps != old_fps || 4 * diff > old_kbps;
}

}  // namespace kestavon::video

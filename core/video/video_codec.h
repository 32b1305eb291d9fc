#pragma once

#include <cstdint>
#include <string_view>

namespace kestavon::video {

// Only H264 is ever produced; the others exist so that callers can name them.
enum class VideoCodec : std::uint8_t { H264 = 0, Vp9 = 1, Av1 = 2 };

// The variant's name, as debug output and error texts show it.
constexpr std::string_view codec_name(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::H264: return "H264";
        case VideoCodec::Vp9: return "Vp9";
        case VideoCodec::Av1: return "Av1";
    }
    return "?";
}

}  // namespace kestavon::video

#pragma once

#include <cstdint>

#include "runtime/shared_bytes.h"
#include "video/video_codec.h"

namespace kestavon::video {

// One encoded picture: a whole access unit as an Annex B byte stream (every
// NAL unit of every layer in the order the library emitted them, each with its
// start code).
struct EncodedFrame {
    rt::SharedBytes data;
    std::uint32_t width = 0;  // the encoded size, always even
    std::uint32_t height = 0;
    VideoCodec codec = VideoCodec::H264;
    bool keyframe = false;  // the library reported an IDR or I frame
};

}  // namespace kestavon::video

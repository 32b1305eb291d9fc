#pragma once
// Pictures to H.264 access units. Owned by one task (the streaming task); it
// may move between threads but is never used by two at once and locks nothing.

#include <cstdint>
#include <string_view>

#include "runtime/result.h"
#include "video/captured_frame.h"
#include "video/encoded_frame.h"
#include "video/video_codec.h"
#include "video/video_error.h"

namespace kestavon::video {

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    virtual VideoCodec codec() const = 0;
    // What the statistics report as the encoder.
    virtual std::string_view display_name() const = 0;
    // Encodes one picture; force_keyframe makes it an IDR. A picture the
    // encoder skips to keep to its bitrate comes out empty (a keyframe asked
    // for then comes with the next picture). A failure leaves the encoder
    // usable.
    virtual rt::Result<EncodedFrame, VideoError> encode(const CapturedFrame& frame, bool force_keyframe) = 0;
    // Moves towards a new target bitrate (kbit/s) and frame rate. Never fails:
    // when the encoder cannot follow it keeps its old rate.
    virtual void set_rate(std::uint32_t kbps, std::uint32_t fps) = 0;
};

}  // namespace kestavon::video

#pragma once
// The H.264 encoder: BGRA pictures through our own I420 conversion into
// OpenH264 in its screen-content real-time mode.
//
// The library encoder is created lazily and rebuilt when the picture size
// changes, which makes the next picture a keyframe. Rate changes go to the
// running instance, without a keyframe.
//
// The frame rate given to `set_rate` is a cap (pictures come no faster);
// the library is told the rate the pictures really come at, up to that cap,
// as it sizes each picture for the rate it is told (see picture_rate.h).

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "video/picture_rate.h"
#include "video/video_encoder.h"

class ISVCEncoder;

namespace kestavon::video {

inline constexpr std::string_view OPENH264_DISPLAY_NAME = "OpenH264 (Software)";

class OpenH264Encoder final : public VideoEncoder {
public:
    // Prepares an encoder for width × height pictures (rounded down to even)
    // at kbps and fps. Fails with an encoder error when the library cannot
    // create an instance; the size is only checked with the first picture.
    static rt::Result<std::unique_ptr<OpenH264Encoder>, VideoError> open(std::uint32_t width,
                                                                         std::uint32_t height,
                                                                         std::uint32_t kbps,
                                                                         std::uint32_t fps);
    ~OpenH264Encoder() override;

    VideoCodec codec() const override { return VideoCodec::H264; }
    std::string_view display_name() const override { return OPENH264_DISPLAY_NAME; }
    // Errors: "Encoder erwartet BGRA" for another pixel format; the library's
    // refusals (size limit, initialisation, encoding) with its result code.
    rt::Result<EncodedFrame, VideoError> encode(const CapturedFrame& frame, bool force_keyframe) override;
    void set_rate(std::uint32_t kbps, std::uint32_t fps) override;

    // What the encoder currently serves; for tests and statistics.
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // The frame rate the library was last told: the cap, or the rate the
    // pictures come at when that is lower.
    std::uint32_t told_fps() const { return told_fps_; }

private:
    // One library encoder with the rate it was made for; released with
    // Uninitialize and WelsDestroySVCEncoder.
    struct Instance {
        struct Release {
            void operator()(ISVCEncoder* e) const;
        };
        std::unique_ptr<ISVCEncoder, Release> encoder;
        bool initialised = false;
    };

    OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height, std::uint32_t kbps,
                    std::uint32_t fps);
    static rt::Result<Instance, VideoError> create_instance();
    rt::Result<void, VideoError> initialise();
    // The frame rate to tell the library for the pictures seen so far.
    std::uint32_t frame_rate_to_tell() const;
    // Gives the running instance a new bitrate and frame rate; false when
    // the library refuses either.
    bool apply_rate(std::uint32_t kbps, std::uint32_t fps);

    Instance instance_;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t kbps_;
    std::uint32_t fps_;  // the cap
    std::uint32_t told_fps_;
    PictureRate picture_rate_;
    bool keyframe_pending_ = true;
    std::vector<std::uint8_t> i420_;  // reused for every picture
};

}  // namespace kestavon::video

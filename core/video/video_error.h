/*
 * Carries a video failure as a kind plus either a codec or a free text. The constructor is
 * private, so errors come from the three factories, which fill the field their kind does not use
 * with a fixed value.
 */
#pragma once

#include <string>

#include "video/video_codec.h"

namespace kestavon::video {

class VideoError {
public:
    enum class Kind { CodecUnavailable, Encoder, Decoder };

    static VideoError codec_unavailable(VideoCodec codec) { return {Kind::CodecUnavailable, codec, {}}; }
    // H264 is only a filler here, but operator== compares it too.
    static VideoError encoder(std::string text) { return {Kind::Encoder, VideoCodec::H264, std::move(text)}; }
    static VideoError decoder(std::string text) { return {Kind::Decoder, VideoCodec::H264, std::move(text)}; }

    Kind kind() const { return kind_; }
    VideoCodec codec() const { return codec_; }        // CodecUnavailable
    const std::string& text() const { return text_; }  // Encoder, Decoder
    std::string message() const;

    friend bool operator==(const VideoError&, const VideoError&) = default;

private:
    VideoError(Kind k, VideoCodec c, std::string t) : kind_(k), codec_(c), text_(std::move(t)) {}
    Kind kind_;
    VideoCodec codec_;
    std::string text_;
};

}  // namespace kestavon::video

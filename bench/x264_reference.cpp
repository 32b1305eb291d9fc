/*
 * Encodes I420 pictures one at a time with libx264. The constructor fixes size, rate and bitrate
 * for the encoder's life; each encode call wraps the caller's planes without copying them, numbers
 * the picture and returns the resulting bytes in a vector of its own.
 */
#include "x264_reference.h"

#include <cstring>
#include <stdexcept>

#include <x264.h>

namespace kestavon::bench {

X264Reference::X264Reference(std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps)
    : width_(width), height_(height) {
    x264_param_t p;
    // Comes first because it fills the whole structure; the settings below then override single
    // values.
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
        throw std::runtime_error("x264: Voreinstellung abgelehnt");
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_sliced_threads = 0;
    p.i_width = static_cast<int>(width);
    p.i_height = static_cast<int>(height);
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = fps;
    p.i_fps_den = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = static_cast<int>(kbps);
    p.b_annexb = 1;
    // Puts SPS and PPS before every keyframe, so decoding can start at any of them.
    p.b_repeat_headers = 1;
    p.i_log_level = X264_LOG_NONE;
    // Baseline, so OpenH264's decoder can read it back for the quality figure.
    if (x264_param_apply_profile(&p, "baseline") < 0) throw std::runtime_error("x264: Profil abgelehnt");
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) throw std::runtime_error("x264: Encoder nicht geöffnet");
}

X264Reference::~X264Reference() {
    if (encoder_) x264_encoder_close(encoder_);
}

std::vector<std::uint8_t> X264Reference::encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                                std::span<const std::uint8_t> v) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<std::uint8_t*>(y.data());
    in.img.plane[1] = const_cast<std::uint8_t*>(u.data());
    in.img.plane[2] = const_cast<std::uint8_t*>(v.data());
    // The planes must be packed without row padding: at width 1920 the strides are 1920, 960 and
    // 960.
    in.img.i_stride[0] = static_cast<int>(width_);
    in.img.i_stride[1] = static_cast<int>(width_ / 2);
    in.img.i_stride[2] = static_cast<int>(width_ / 2);
    // Timestamps have to increase from picture to picture.
    in.i_pts = pts_++;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0) throw std::runtime_error("x264: Kodieren fehlgeschlagen");
    std::vector<std::uint8_t> au;
    au.reserve(static_cast<std::size_t>(bytes));
    // The NAL units lie back to back in one buffer.
    if (bytes > 0) au.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    return au;
}

}  // namespace kestavon::bench

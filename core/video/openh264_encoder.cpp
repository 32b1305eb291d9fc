#include "video/openh264_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "video/bgra_to_i420.h"
#include "video/openh264_params.h"

namespace kestavon::video {
namespace {

constexpr std::string_view SIZE_LIMIT_TEXT =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// `code` is the library's result (0 when the refusal is ours); `detail` our own
// reason, where there is one.
VideoError library_error(std::string_view call, int code, std::string_view detail = {}) {
    if (detail.empty())
        return VideoError::encoder(fmt::format("OpenH264 {} fehlgeschlagen (Code {})", call, code));
    return VideoError::encoder(fmt::format("OpenH264 {} fehlgeschlagen (Code {}): {}", call, code, detail));
}

bool within_size_limit(std::uint32_t w, std::uint32_t h) {
    return std::max(w, h) <= MAX_LONG_SIDE && std::min(w, h) <= MAX_SHORT_SIDE;
}

// The frame rates the library takes.
constexpr std::uint32_t LIBRARY_MIN_FPS = 1, LIBRARY_MAX_FPS = 60;

}  // namespace

void OpenH264Encoder::Instance::Release::operator()(ISVCEncoder* e) const {
    e->Uninitialize();
    WelsDestroySVCEncoder(e);
}

rt::Result<OpenH264Encoder::Instance, VideoError> OpenH264Encoder::create_instance() {
    ISVCEncoder* raw = nullptr;
    int rc = WelsCreateSVCEncoder(&raw);
    if (rc != 0 || raw == nullptr) return rt::err(library_error("WelsCreateSVCEncoder", rc));
    Instance instance;
    instance.encoder.reset(raw);
    // Quiet before initialising too: the parameter check would otherwise print
    // its warnings to standard error.
    int quiet = WELS_LOG_QUIET;
    instance.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    return instance;
}

rt::Result<std::unique_ptr<OpenH264Encoder>, VideoError> OpenH264Encoder::open(std::uint32_t width,
                                                                               std::uint32_t height,
                                                                               std::uint32_t kbps,
                                                                               std::uint32_t fps) {
    auto instance = create_instance();
    if (!instance) return rt::err(std::move(instance).error());
    return std::unique_ptr<OpenH264Encoder>(
        new OpenH264Encoder(std::move(instance).value(), width & ~1u, height & ~1u, kbps, fps));
}

OpenH264Encoder::OpenH264Encoder(Instance instance, std::uint32_t width, std::uint32_t height,
                                 std::uint32_t kbps, std::uint32_t fps)
    : instance_(std::move(instance)),
      width_(width),
      height_(height),
      kbps_(kbps),
      fps_(fps),
      told_fps_(std::clamp(fps, LIBRARY_MIN_FPS, LIBRARY_MAX_FPS)) {}

OpenH264Encoder::~OpenH264Encoder() = default;

rt::Result<void, VideoError> OpenH264Encoder::initialise() {
    if (!within_size_limit(width_, height_))
        return rt::err(library_error("InitializeExt", 0, SIZE_LIMIT_TEXT));
    ISVCEncoder& enc = *instance_.encoder;
    SEncParamExt defaults{};
    if (int rc = enc.GetDefaultParams(&defaults); rc != 0)
        return rt::err(library_error("GetDefaultParams", rc));
    told_fps_ = frame_rate_to_tell();
    SEncParamExt params = openh264_params(defaults, width_, height_, kbps_, told_fps_);
    if (int rc = enc.InitializeExt(&params); rc != 0) return rt::err(library_error("InitializeExt", rc));
    int quiet = WELS_LOG_QUIET;
    if (int rc = enc.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet); rc != 0)
        return rt::err(library_error("SetOption(TRACE_LEVEL)", rc));
    int format = videoFormatI420;
    if (int rc = enc.SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0)
        return rt::err(library_error("SetOption(DATAFORMAT)", rc));
    instance_.initialised = true;
    return rt::ok<VideoError>();
}

rt::Result<EncodedFrame, VideoError> OpenH264Encoder::encode(const CapturedFrame& frame,
                                                             bool force_keyframe) {
    if (frame.format != PixelFormat::Bgra) return rt::err(VideoError::encoder("Encoder erwartet BGRA"));
    const std::uint32_t ew = frame.width & ~1u, eh = frame.height & ~1u;
    if (frame.data.size() < std::size_t{frame.width} * frame.height * 4)
        return rt::err(library_error("EncodeFrame", 0, "Bild kleiner als angegeben"));
    picture_rate_.note(frame.captured_at);

    if (ew != width_ || eh != height_) {
        auto fresh = create_instance();
        if (!fresh) return rt::err(std::move(fresh).error());
        instance_ = std::move(fresh).value();
        width_ = ew;
        height_ = eh;
        keyframe_pending_ = true;
    }
    const bool forcing = force_keyframe || keyframe_pending_;
    if (forcing) {
        // An instance that is not initialised yet starts with an IDR anyway.
        instance_.encoder->ForceIntraFrame(true);
        keyframe_pending_ = false;
    }
    if (!instance_.initialised) {
        if (auto r = initialise(); !r) return rt::err(std::move(r).error());
    } else if (const std::uint32_t told = frame_rate_to_tell(); told != told_fps_) {
        // This picture is sized for the rate the pictures now come at. A
        // refusal keeps the rate told before; the next picture asks again.
        float frame_rate = static_cast<float>(told);
        if (instance_.encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &frame_rate) == 0) told_fps_ = told;
    }

    // Odd sizes drop their last column and/or row: the stride keeps the source rows apart.
    const std::size_t luma = std::size_t{ew} * eh, chroma = luma / 4;
    i420_.resize(luma + 2 * chroma);
    std::uint8_t* y = i420_.data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + chroma;
    bgra_to_i420(frame.data.data(), std::size_t{frame.width} * 4, ew, eh, y, u, v);

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(ew);
    picture.iPicHeight = static_cast<int>(eh);
    picture.iStride[0] = static_cast<int>(ew);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(ew / 2);
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    picture.uiTimeStamp = 0;

    SFrameBSInfo info{};
    if (int rc = instance_.encoder->EncodeFrame(&picture, &info); rc != 0)
        return rt::err(library_error("EncodeFrame", rc));

    const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    std::size_t total = 0;
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        for (int n = 0; n < layer.iNalCount; ++n)
            total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }

    EncodedFrame result;
    result.data = rt::SharedBytes(std::move(out));
    result.width = ew;
    result.height = eh;
    result.codec = VideoCodec::H264;
    result.keyframe =
        layers > 0 && (info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI);
    // A keyframe the library skipped is the next picture's.
    if (forcing && !result.keyframe) keyframe_pending_ = true;
    return result;
}

std::uint32_t OpenH264Encoder::frame_rate_to_tell() const {
    std::uint32_t fps = fps_;
    if (const std::optional<double> seen = picture_rate_.per_second()) {
        const double rounded = std::round(*seen);
        if (rounded < double(fps)) fps = static_cast<std::uint32_t>(rounded);
    }
    return std::clamp(fps, LIBRARY_MIN_FPS, LIBRARY_MAX_FPS);
}

bool OpenH264Encoder::apply_rate(std::uint32_t kbps, std::uint32_t fps) {
    ISVCEncoder& enc = *instance_.encoder;
    const int bitrate = library_bitrate(kbps);
    // The layer's target and its maximum are the same. The library refuses
    // a target above the layer's maximum and a maximum below its target,
    // so a rise moves the maximum first and a cut moves it last.
    SBitrateInfo target{SPATIAL_LAYER_ALL, bitrate};
    SBitrateInfo ceiling{SPATIAL_LAYER_0, bitrate};
    const bool rising = bitrate > library_bitrate(kbps_);
    bool ok = rising ? enc.SetOption(ENCODER_OPTION_MAX_BITRATE, &ceiling) == 0 &&
                           enc.SetOption(ENCODER_OPTION_BITRATE, &target) == 0
                     : enc.SetOption(ENCODER_OPTION_BITRATE, &target) == 0 &&
                           enc.SetOption(ENCODER_OPTION_MAX_BITRATE, &ceiling) == 0;
    float frame_rate = static_cast<float>(fps);
    return ok && enc.SetOption(ENCODER_OPTION_FRAME_RATE, &frame_rate) == 0;
}

void OpenH264Encoder::set_rate(std::uint32_t kbps, std::uint32_t fps) {
    if (kbps == kbps_ && fps == fps_) return;
    const std::uint32_t old_kbps = kbps_, old_fps = fps_;
    if (!instance_.initialised) {  // the new rate goes into the initialisation
        kbps_ = kbps;
        fps_ = fps;
        return;
    }
    // The running instance takes the new rate as it is: a new one would
    // start with a keyframe, and on a slow link each keyframe is a latency
    // spike of its own, the more so as rate steps come in series there.
    fps_ = fps;
    const std::uint32_t told = frame_rate_to_tell();
    if (apply_rate(kbps, told)) {
        kbps_ = kbps;
        told_fps_ = told;
        return;
    }
    // Only for a rate the library will not take in place.
    fps_ = old_fps;
    if (!rate_change_rebuilds(old_kbps, old_fps, kbps, fps)) return;
    auto fresh = create_instance();
    if (!fresh) return;  // keeps the old rate; the caller asks again at its next step
    instance_ = std::move(fresh).value();
    kbps_ = kbps;
    fps_ = fps;
    keyframe_pending_ = true;
}

}  // namespace kestavon::video

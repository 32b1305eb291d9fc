/*
 * Decodes H.264 access units to luma planes and measures them, so that tests can judge an
 * encoder's output. One object holds one OpenH264 decoder from construction to destruction, and
 * units must be passed in stream order, as later pictures may build on earlier ones. The two free
 * functions need no decoder.
 */
#include "support/video/h264_decoder.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <wels/codec_api.h>

namespace kestavon::testsupport {


H264Decoder::H264Decoder() {
    if (WelsCreateDecoder(&decoder_) != 0 || decoder_ == nullptr)
        throw std::runtime_error("WelsCreateDecoder");
    int quiet = WELS_LOG_QUIET;
    decoder_->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder_->Initialize(&param) != 0) throw std::runtime_error("ISVCDecoder::Initialize");
}

H264Decoder::~H264Decoder() {
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
}

std::optional<DecodedPicture> H264Decoder::decode(std::span<const std::uint8_t> access_unit) {
    std::uint8_t* planes[3] = {};
    SBufferInfo info{};
    DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    DecodedPicture out;
    out.width = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth);
    out.height = static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight);
    const int stride = info.UsrData.sSystemBuffer.iStride[0];
    out.y.resize(std::size_t{out.width} * out.height);
    // Rows in the decoder's buffer may be padded to a stride wider than the picture, so they are
    // copied one by one to leave the plane packed.
    for (std::uint32_t row = 0; row < out.height; ++row)
        std::copy_n(planes[0] + std::size_t(stride) * row, out.width,
                    out.y.begin() + std::size_t{out.width} * row);
    return out;
}

std::vector<int> nal_types(std::span<const std::uint8_t> s) {
    std::vector<int> types;
    // A four-byte start code matches from its second zero. The low five bits hold the type: 0x67
    // gives 7.
    for (std::size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            types.push_back(s[i + 3] & 0x1f);
            i += 3;
        }
    }
    return types;
}

double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double se = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        double d = double(a[i]) - double(b[i]);
        se += d * d;
    }
    // Equal planes would divide by zero below. A mean squared error of 1 gives about 48.1 dB.
    if (se == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

}  // namespace kestavon::testsupport

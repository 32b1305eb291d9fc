#pragma once
// Decodes our access units back with OpenH264's own decoder, for checks of
// what the encoder produced.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

class ISVCDecoder;

namespace kestavon::testsupport {

struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> y;  // packed luma plane
};

class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // One access unit in, the picture it completes out (none when the decoder
    // reports an error or holds no picture).
    std::optional<DecodedPicture> decode(std::span<const std::uint8_t> access_unit);

private:
    ISVCDecoder* decoder_ = nullptr;
};

// The NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(std::span<const std::uint8_t> annex_b);

// Peak signal-to-noise ratio of two equally sized planes, in dB (99 when equal).
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace kestavon::testsupport

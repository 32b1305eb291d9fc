#pragma once
// libx264 in-process as the reference encoder of the benchmarks: ultrafast,
// zero latency, one thread, average bitrate, Annex B output, fed the same
// I420 pictures our encoder gets.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct x264_t;

namespace kestavon::bench {

class X264Reference {
public:
    // Throws std::runtime_error when libx264 refuses the parameters.
    X264Reference(std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps);
    ~X264Reference();
    X264Reference(const X264Reference&) = delete;
    X264Reference& operator=(const X264Reference&) = delete;

    // One picture (Y, then U and V at half size) in, its access unit out
    // (empty while the encoder holds the picture back, which zero latency
    // does not).
    std::vector<std::uint8_t> encode(std::span<const std::uint8_t> y, std::span<const std::uint8_t> u,
                                     std::span<const std::uint8_t> v);

private:
    x264_t* encoder_ = nullptr;
    std::uint32_t width_, height_;
    std::int64_t pts_ = 0;
};

}  // namespace kestavon::bench

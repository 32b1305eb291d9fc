// Large pictures are encoded in slices on the library's own threads. What a
// viewer gets must stay a plain H.264 stream: every access unit decodes in a
// decoder nobody here wrote (ffmpeg's), close to the source, across forced
// keyframes and rate changes; and the bitrate still follows the target.

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/general/temp_dir.h"
#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"
#include "video/bgra_to_i420.h"
#include "video/openh264_encoder.h"
#include "video/openh264_params.h"

namespace kestavon::video {
namespace {

using namespace std::chrono_literals;
using testsupport::ContentKind;
using testsupport::ScreenContent;

CapturedFrame frame_at(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h, int i) {
    CapturedFrame f;
    f.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
    f.width = w;
    f.height = h;
    // 30 pictures a second, as a capturer takes a moving screen.
    f.captured_at = std::chrono::steady_clock::time_point(1h) + i * std::chrono::microseconds(33'333);
    return f;
}

std::vector<std::uint8_t> luma_of(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> y(std::size_t{w} * h), u(y.size() / 4), v(y.size() / 4);
    bgra_to_i420(bgra.data(), std::size_t{w} * 4, w, h, y.data(), u.data(), v.data());
    return y;
}

// Coded slices (IDR or not) in one access unit.
int slices_in(std::span<const std::uint8_t> au) {
    const auto types = testsupport::nal_types(au);
    return int(std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; }));
}

TEST(OpenH264Slices, OnePerQuarterOf1080pUpToFour) {
    struct Case {
        std::uint32_t w, h, slices;
    };
    const Case cases[] = {
        {160, 96, 1},    {1280, 720, 1},  {1366, 768, 2},  {1920, 1080, 4},
        {2560, 1440, 4}, {3840, 2160, 4}, {1080, 1920, 4},  // a portrait monitor as its landscape twin
    };
    for (const Case& c : cases) EXPECT_EQ(slices_for(c.w, c.h), c.slices) << c.w << "x" << c.h;
}

TEST(OpenH264Slices, ParametersAskForThatManySlicesAndThreads) {
    ISVCEncoder* e = nullptr;
    ASSERT_EQ(WelsCreateSVCEncoder(&e), 0);
    SEncParamExt defaults{};
    e->GetDefaultParams(&defaults);
    WelsDestroySVCEncoder(e);

    const SEncParamExt big = openh264_params(defaults, 1920, 1080, 6000, 30);
    EXPECT_EQ(big.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
    EXPECT_EQ(big.sSpatialLayers[0].sSliceArgument.uiSliceNum, 4u);
    EXPECT_EQ(big.iMultipleThreadIdc, 4);
    const SEncParamExt small = openh264_params(defaults, 1280, 720, 1500, 30);
    EXPECT_EQ(small.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
    EXPECT_EQ(small.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
    EXPECT_EQ(small.iMultipleThreadIdc, 1);
}

// What ffmpeg made of an Annex B file: its luma planes, or why it failed.
struct Decoded {
    std::vector<std::vector<std::uint8_t>> lumas;
    std::string failure;
};

Decoded ffmpeg_decode(const std::string& path, std::uint32_t w, std::uint32_t h) {
    Decoded d;
    // -xerror: a damaged slice is an error, not a picture concealed.
    const std::string command = "ffmpeg -nostdin -v error -xerror -f h264 -i '" + path +
                                "' -f rawvideo -pix_fmt yuv420p - 2>" + path + ".err";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        d.failure = "popen failed";
        return d;
    }
    // The planes as decoded (no range conversion, which "gray" would make);
    // the luma is the first of them.
    const std::size_t luma = std::size_t{w} * h;
    std::vector<std::uint8_t> picture(luma * 3 / 2);
    while (std::fread(picture.data(), 1, picture.size(), pipe) == picture.size())
        d.lumas.emplace_back(picture.begin(), picture.begin() + std::ptrdiff_t(luma));
    const int status = ::pclose(pipe);
    std::ifstream err(path + ".err");
    std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !text.empty())
        d.failure = "ffmpeg status " + std::to_string(status) + ": " + text;
    return d;
}

bool have_ffmpeg() {
    return std::system("ffmpeg -version >/dev/null 2>&1") == 0;
}

// 1080p moving pictures (the content a single thread cannot keep up with),
// a keyframe forced in the middle, cuts and rises of the rate on the way:
// ffmpeg decodes every picture sent to exactly what OpenH264's own decoder
// makes of it (decoding is exact: a slice read wrongly would differ), each
// near its source, and each access unit is whole (all four slices).
TEST(OpenH264Slices, SlicedPicturesDecodeInFfmpegCloseToTheSource) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps installs it)";
    constexpr std::uint32_t W = 1920, H = 1080;
    auto opened = OpenH264Encoder::open(W, H, 6000, 60);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& enc = *opened.value();
    ScreenContent content(ContentKind::Moving, W, H);
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "sliced.h264").string();
    std::ofstream out(path, std::ios::binary);
    std::vector<std::vector<std::uint8_t>> sources;     // the luma of each picture sent
    std::vector<std::vector<std::uint8_t>> references;  // and as OpenH264's decoder shows it
    testsupport::H264Decoder decoder;
    int keyframes = 0;
    for (int i = 0; i < 40; ++i) {
        if (i == 12) enc.set_rate(3000, 30);
        if (i == 24) enc.set_rate(8000, 60);
        const auto& bgra = content.next();
        auto frame = enc.encode(frame_at(bgra, W, H, i), i == 20);
        ASSERT_TRUE(frame.ok()) << frame.error().message();
        if (frame->data.empty()) continue;  // skipped to keep to the rate
        EXPECT_EQ(slices_in(frame->data), 4) << "picture " << i;
        keyframes += frame->keyframe;
        if (i == 0 || i == 20) {
            EXPECT_TRUE(frame->keyframe) << "picture " << i;
        }
        out.write(reinterpret_cast<const char*>(frame->data.data()), std::streamsize(frame->data.size()));
        sources.push_back(luma_of(bgra, W, H));
        auto reference = decoder.decode(frame->data);
        ASSERT_TRUE(reference.has_value()) << "picture " << i;
        references.push_back(std::move(reference->y));
    }
    out.close();
    EXPECT_EQ(keyframes, 2);

    const Decoded decoded = ffmpeg_decode(path, W, H);
    ASSERT_TRUE(decoded.failure.empty()) << decoded.failure;
    ASSERT_EQ(decoded.lumas.size(), sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        EXPECT_TRUE(decoded.lumas[i] == references[i]) << "picture " << i;
        // Moving pictures at 3000 kbit/s are blurred, not lost.
        EXPECT_GT(testsupport::psnr(decoded.lumas[i], sources[i]), 22.0) << "picture " << i;
    }
}

// The rate control's target holds with the pictures split over threads:
// moving 1080p pictures 30 a second at targets above the library's floor
// (about 2300 kbit/s there).
TEST(OpenH264Slices, AchievedBitrateFollowsTheTargetOnThreads) {
    constexpr std::uint32_t W = 1920, H = 1080;
    for (std::uint32_t kbps : {3000u, 8000u}) {
        SCOPED_TRACE(testing::Message() << kbps << " kbit/s");
        auto opened = OpenH264Encoder::open(W, H, kbps, 60);
        ASSERT_TRUE(opened.ok());
        auto& enc = *opened.value();
        ScreenContent content(ContentKind::Moving, W, H);
        testsupport::H264Decoder decoder;
        std::size_t bytes = 0;
        constexpr int FRAMES = 75, SETTLE = 30;  // the first second pays off the opening keyframe
        for (int i = 0; i < FRAMES; ++i) {
            auto frame = enc.encode(frame_at(content.next(), W, H, i), false);
            ASSERT_TRUE(frame.ok());
            if (i >= SETTLE) bytes += frame->data.size();
            if (!frame->data.empty()) {
                EXPECT_TRUE(decoder.decode(frame->data).has_value()) << "picture " << i;
            }
        }
        const double got = double(bytes) * 8.0 / ((FRAMES - SETTLE) / 30.0) / 1000.0;
        EXPECT_GT(got, kbps * 0.85);
        EXPECT_LT(got, kbps * 1.15);
    }
}

}  // namespace
}  // namespace kestavon::video

#include "video/openh264_encoder.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"
#include "video/bgra_to_i420.h"

namespace kestavon::video {
namespace {

using testsupport::ContentKind;
using testsupport::ScreenContent;

CapturedFrame frame_of(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height) {
    CapturedFrame f;
    f.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
    f.width = width;
    f.height = height;
    return f;
}

std::unique_ptr<OpenH264Encoder> open_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t kbps,
                                              std::uint32_t fps) {
    auto enc = OpenH264Encoder::open(w, h, kbps, fps);
    EXPECT_TRUE(enc.ok());
    return std::move(enc).value();
}

std::vector<std::uint8_t> luma_of(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> y(std::size_t{w} * h), u(y.size() / 4), v(y.size() / 4);
    bgra_to_i420(bgra.data(), std::size_t{w} * 4, w, h, y.data(), u.data(), v.data());
    return y;
}

bool has_idr(const EncodedFrame& f) {
    auto types = testsupport::nal_types(f.data);
    return std::find(types.begin(), types.end(), 5) != types.end();
}

TEST(OpenH264Encoder, FramesDecodeBackCloseToTheSource) {
    constexpr std::uint32_t W = 640, H = 360;
    auto enc = open_encoder(W, H, 4000, 30);
    ScreenContent content(ContentKind::Typing, W, H);
    testsupport::H264Decoder decoder;
    double worst = 99.0;
    for (int i = 0; i < 30; ++i) {
        const auto& bgra = content.next();
        auto out = enc->encode(frame_of(bgra, W, H), false);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->codec, VideoCodec::H264);
        EXPECT_EQ(out->keyframe, i == 0) << "frame " << i;
        if (i == 0) {
            // The first access unit carries the parameter sets ahead of the IDR slice.
            auto types = testsupport::nal_types(out->data);
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            EXPECT_TRUE(has_idr(*out));
        }
        auto picture = decoder.decode(out->data);
        ASSERT_TRUE(picture.has_value()) << "frame " << i << " did not decode";
        ASSERT_EQ(picture->width, W);
        ASSERT_EQ(picture->height, H);
        worst = std::min(worst, testsupport::psnr(picture->y, luma_of(bgra, W, H)));
    }
    EXPECT_GT(worst, 35.0);
}

TEST(OpenH264Encoder, ForcedKeyframeIsAnIdr) {
    constexpr std::uint32_t W = 320, H = 240;
    auto enc = open_encoder(W, H, 2000, 30);
    ScreenContent content(ContentKind::Typing, W, H);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(enc->encode(frame_of(content.next(), W, H), false).ok());

    auto plain = enc->encode(frame_of(content.next(), W, H), false);
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->keyframe);
    EXPECT_FALSE(has_idr(*plain));

    auto forced = enc->encode(frame_of(content.next(), W, H), true);
    ASSERT_TRUE(forced.ok());
    EXPECT_TRUE(forced->keyframe);
    EXPECT_TRUE(has_idr(*forced));

    auto after = enc->encode(frame_of(content.next(), W, H), false);
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->keyframe);
}

TEST(OpenH264Encoder, RateChangesTakeEffectWithoutAKeyframe) {
    constexpr std::uint32_t W = 320, H = 240;
    struct Case {
        std::uint32_t kbps, fps;
        bool keyframe;
    };
    // Rises by a tenth (as the rate control makes them), small and large
    // cuts, and other frame rates: the running encoder takes them all; a
    // keyframe would be a spike on the slow link that made the rate fall.
    // (A rise by more than a quarter, which the rate control never makes,
    // may make the library start anew with a keyframe.)
    const Case cases[] = {{6600, 60, false}, {7000, 60, false}, {6000, 30, false}, {6000, 60, false},
                          {4500, 30, false}, {1500, 30, false}, {800, 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "6000@60 -> " << c.kbps << "@" << c.fps);
        auto enc = open_encoder(W, H, 6000, 60);
        ScreenContent content(ContentKind::Typing, W, H);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc->encode(frame_of(content.next(), W, H), false).ok());
        enc->set_rate(c.kbps, c.fps);
        auto out = enc->encode(frame_of(content.next(), W, H), false);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->keyframe, c.keyframe);
        EXPECT_EQ(has_idr(*out), c.keyframe);
    }
}

TEST(OpenH264Encoder, EncoderKeepsDecodingAcrossRateChanges) {
    constexpr std::uint32_t W = 320, H = 240;
    auto enc = open_encoder(W, H, 2000, 30);
    ScreenContent content(ContentKind::Scrolling, W, H);
    testsupport::H264Decoder decoder;
    for (int i = 0; i < 12; ++i) {
        if (i == 4) enc->set_rate(500, 30);
        if (i == 8) enc->set_rate(500, 15);
        auto out = enc->encode(frame_of(content.next(), W, H), false);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->keyframe, i == 0) << "frame " << i;
        EXPECT_TRUE(decoder.decode(out->data).has_value()) << "frame " << i;
    }
}

// Bits per second over the frames after the first keyframe has been paid off.
double steady_kbps(OpenH264Encoder& enc, ScreenContent& content, int frames, int skip, double fps) {
    std::size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
        auto out = enc.encode(frame_of(content.next(), content.width(), content.height()), false);
        EXPECT_TRUE(out.ok());
        if (i >= skip) bytes += out->data.size();
    }
    return double(bytes) * 8.0 / (double(frames - skip) / fps) / 1000.0;
}

TEST(OpenH264Encoder, AchievedBitrateFollowsTheTarget) {
    constexpr std::uint32_t W = 640, H = 360;
    std::vector<double> achieved;
    for (std::uint32_t kbps : {300u, 1200u}) {
        auto enc = open_encoder(W, H, kbps, 30);
        ScreenContent content(ContentKind::Scrolling, W, H);
        double got = steady_kbps(*enc, content, 120, 30, 30.0);
        RecordProperty("kbps_" + std::to_string(kbps), std::to_string(got));
        EXPECT_GT(got, kbps * 0.5) << "target " << kbps;
        EXPECT_LT(got, kbps * 1.5) << "target " << kbps;
        achieved.push_back(got);
    }
    EXPECT_GT(achieved[1], achieved[0] * 2.0);
}

TEST(OpenH264Encoder, LoweredRateTakesEffect) {
    constexpr std::uint32_t W = 640, H = 360;
    auto enc = open_encoder(W, H, 1200, 30);
    ScreenContent content(ContentKind::Scrolling, W, H);
    double high = steady_kbps(*enc, content, 90, 30, 30.0);
    enc->set_rate(300, 30);
    double low = steady_kbps(*enc, content, 90, 30, 30.0);
    EXPECT_LT(low, 300 * 1.5);
    EXPECT_LT(low * 2.0, high);
}

TEST(OpenH264Encoder, RaisedRateTakesEffect) {
    constexpr std::uint32_t W = 640, H = 360;
    auto enc = open_encoder(W, H, 300, 30);
    ScreenContent content(ContentKind::Scrolling, W, H);
    double low = steady_kbps(*enc, content, 90, 30, 30.0);
    enc->set_rate(1200, 30);
    double high = steady_kbps(*enc, content, 90, 30, 30.0);
    EXPECT_GT(high, low * 2.0);
    EXPECT_LT(high, 1200 * 1.5);
}

TEST(OpenH264Encoder, OddPictureIsCroppedToEven) {
    constexpr std::uint32_t W = 1921, H = 1081;
    std::vector<std::uint8_t> bgra(std::size_t{W} * H * 4, 0x80);
    auto enc = open_encoder(W, H, 6000, 30);
    EXPECT_EQ(enc->width(), 1920u);
    EXPECT_EQ(enc->height(), 1080u);
    auto out = enc->encode(frame_of(bgra, W, H), false);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->width, 1920u);
    EXPECT_EQ(out->height, 1080u);
    testsupport::H264Decoder decoder;
    auto picture = decoder.decode(out->data);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 1920u);
    EXPECT_EQ(picture->height, 1080u);
}

TEST(OpenH264Encoder, SizeChangeRebuildsWithAKeyframe) {
    auto enc = open_encoder(320, 240, 2000, 30);
    ScreenContent small(ContentKind::Typing, 320, 240), other(ContentKind::Typing, 240, 320);
    ASSERT_TRUE(enc->encode(frame_of(small.next(), 320, 240), false).ok());
    ASSERT_TRUE(enc->encode(frame_of(small.next(), 320, 240), false).ok());
    auto out = enc->encode(frame_of(other.next(), 240, 320), false);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->keyframe);
    EXPECT_EQ(out->width, 240u);
    EXPECT_EQ(out->height, 320u);
    testsupport::H264Decoder decoder;
    auto picture = decoder.decode(out->data);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 240u);
}

TEST(OpenH264Encoder, SizeLimit) {
    struct Case {
        std::uint32_t w, h;
        bool accepted;
    };
    const Case cases[] = {
        {3842, 16, false}, {2162, 2162, false}, {16, 3842, false}, {3840, 2160, true}, {2160, 3840, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<std::uint8_t> bgra(std::size_t{c.w} * c.h * 4, 0x40);
        auto enc = open_encoder(c.w, c.h, 6000, 30);
        auto out = enc->encode(frame_of(bgra, c.w, c.h), false);
        EXPECT_EQ(out.ok(), c.accepted);
        if (!out.ok()) {
            EXPECT_EQ(out.error().kind(), VideoError::Kind::Encoder);
            EXPECT_NE(out.error().message().find(
                          "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"),
                      std::string::npos)
                << out.error().message();
            // The encoder stays usable for a picture it can take.
            EXPECT_TRUE(enc->encode(frame_of(std::vector<std::uint8_t>(64 * 64 * 4), 64, 64), false).ok());
        }
    }
}

TEST(OpenH264Encoder, RefusesAnotherPixelFormat) {
    auto enc = open_encoder(64, 64, 1000, 30);
    CapturedFrame f = frame_of(std::vector<std::uint8_t>(64 * 64 * 4), 64, 64);
    f.format = static_cast<PixelFormat>(1);
    auto out = enc->encode(f, false);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), "Encoder-Fehler: Encoder erwartet BGRA");
}

}  // namespace
}  // namespace kestavon::video

#include "video/openh264_encoder.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"
#include "video/bgra_to_i420.h"

namespace kestavon::video {
namespace {

using namespace std::chrono_literals;
using testsupport::ContentKind;
using testsupport::ScreenContent;
using Micros = std::chrono::microseconds;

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
    };
    // Rises by a tenth (as the rate control makes them), rises far above
    // the opening rate, small and large cuts, and other frame rates: the
    // running encoder takes them all; a keyframe would be a spike on the
    // slow link that made the rate fall.
    const Case cases[] = {{6600, 60}, {7000, 60}, {7600, 60}, {20000, 60}, {6000, 30},
                          {6000, 60}, {4500, 30}, {1500, 30}, {800, 5},    {200, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "6000@60 -> " << c.kbps << "@" << c.fps);
        auto enc = open_encoder(W, H, 6000, 60);
        ScreenContent content(ContentKind::Typing, W, H);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc->encode(frame_of(content.next(), W, H), false).ok());
        enc->set_rate(c.kbps, c.fps);
        for (int i = 0; i < 3; ++i) {
            auto out = enc->encode(frame_of(content.next(), W, H), false);
            ASSERT_TRUE(out.ok());
            EXPECT_FALSE(out->keyframe) << "picture " << i << " after the change";
            EXPECT_FALSE(has_idr(*out)) << "picture " << i << " after the change";
        }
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

// Pictures as a capturer delivers them: capture times `interval` apart.
class PacedPictures {
public:
    PacedPictures(ContentKind kind, std::uint32_t w, std::uint32_t h) : content_(kind, w, h) {}

    CapturedFrame next(Micros interval) {
        CapturedFrame f = frame_of(content_.next(), content_.width(), content_.height());
        f.captured_at = at_;
        at_ += interval;
        return f;
    }

private:
    ScreenContent content_;
    std::chrono::steady_clock::time_point at_ = std::chrono::steady_clock::time_point(1h);
};

struct Spent {
    double kbps = 0;
    int keyframes = 0;
};

// `frames` pictures `interval` apart; kbit/s over those after the first `skip`.
Spent spend(OpenH264Encoder& enc, PacedPictures& pictures, int frames, int skip, Micros interval) {
    Spent r;
    std::size_t bytes = 0;
    for (int i = 0; i < frames; ++i) {
        auto out = enc.encode(pictures.next(interval), false);
        EXPECT_TRUE(out.ok());
        if (!out.ok()) return r;
        r.keyframes += out->keyframe;
        if (i >= skip) bytes += out->data.size();
    }
    const double seconds = std::chrono::duration<double>(interval * (frames - skip)).count();
    r.kbps = double(bytes) * 8.0 / seconds / 1000.0;
    return r;
}

// The rate control asks for a bitrate and caps the frame rate (60 unless
// the link holds it lower); the screen changes at its own rate. The library
// sizes each picture for the frame rate it is told, so told the cap it
// would send half its target while the screen changes 30 times a second.
// Moving pictures, where every bit of the target is used.
TEST(OpenH264Encoder, AchievedBitrateFollowsTheTargetAtTheRatePicturesCome) {
    constexpr std::uint32_t W = 640, H = 360;
    struct Case {
        std::uint32_t kbps, cap_fps;
        Micros interval;
    };
    const Case cases[] = {
        {800, 60, 33'333us},   // 30 pictures a second, the usual cap
        {3000, 60, 33'333us},  //
        {8000, 60, 33'333us},  //
        {2000, 60, 66'667us},  // 15 a second
        {2000, 20, 50'000us},  // held at 20 and paced at it
        {3000, 60, 16'667us},  // 60 a second
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " kbit/s, cap " << c.cap_fps << " fps, a picture every "
                                        << c.interval.count() << " us");
        auto enc = open_encoder(W, H, c.kbps, c.cap_fps);
        PacedPictures pictures(ContentKind::Moving, W, H);
        // The first second and a half pays off the opening keyframe.
        const Spent got = spend(*enc, pictures, 120, 45, c.interval);
        EXPECT_GT(got.kbps, c.kbps * 0.85);
        EXPECT_LT(got.kbps, c.kbps * 1.15);
        EXPECT_EQ(got.keyframes, 1);
    }
}

// The rate control's rises come a tenth at a time: each must reach the
// library, far above the rate the encoder was opened with, and none may
// cost a keyframe; nor may the cuts under loss (a quarter off, the frame
// rate halved, pictures paced at it) or a jump across the whole range.
TEST(OpenH264Encoder, RatesAcrossTheRangeReachTheRunningEncoder) {
    constexpr std::uint32_t W = 640, H = 360;
    auto enc = open_encoder(W, H, 800, 60);
    PacedPictures pictures(ContentKind::Moving, W, H);
    constexpr Micros EVERY = 33'333us;
    ASSERT_EQ(spend(*enc, pictures, 30, 0, EVERY).keyframes, 1);

    std::uint32_t kbps = 800;
    while (kbps < 8000) {
        kbps = std::min<std::uint32_t>(8000, kbps + kbps / 10);
        enc->set_rate(kbps, 60);
        EXPECT_EQ(spend(*enc, pictures, 4, 0, EVERY).keyframes, 0) << "rise to " << kbps;
    }
    const Spent high = spend(*enc, pictures, 60, 15, EVERY);
    EXPECT_EQ(high.keyframes, 0);
    EXPECT_GT(high.kbps, 8000 * 0.85);
    EXPECT_LT(high.kbps, 8000 * 1.15);

    std::uint32_t fps = 30;
    while (kbps > 800) {
        kbps = std::max<std::uint32_t>(800, kbps * 3 / 4);
        enc->set_rate(kbps, fps);
        const Micros every(std::max<std::int64_t>(EVERY.count(), 1'000'000 / fps));
        EXPECT_EQ(spend(*enc, pictures, 4, 0, every).keyframes, 0) << "cut to " << kbps << "@" << fps;
        fps = fps / 2 < 6 ? 5 : fps / 2;
    }
    const Spent low = spend(*enc, pictures, 30, 10, 200'000us);  // 5 a second
    EXPECT_EQ(low.keyframes, 0);
    EXPECT_GT(low.kbps, 800 * 0.85);
    EXPECT_LT(low.kbps, 800 * 1.15);

    for (std::uint32_t jump : {20000u, 800u, 20000u}) {
        enc->set_rate(jump, 60);
        EXPECT_EQ(spend(*enc, pictures, 4, 0, EVERY).keyframes, 0) << "jump to " << jump;
    }
}

TEST(OpenH264Encoder, TellsTheLibraryTheRatePicturesComeAtUpToTheCap) {
    constexpr std::uint32_t W = 160, H = 96;
    struct Case {
        const char* what;
        std::uint32_t cap;
        Micros interval;  // 0: pictures without capture times
        std::uint32_t told;
    };
    const Case cases[] = {
        {"30 a second under a cap of 60", 60, 33'333us, 30},
        {"60 a second", 60, 16'667us, 60},
        {"held at 20, paced at it", 20, 50'000us, 20},
        {"a cap below the rate pictures come at", 5, 33'333us, 5},
        {"no capture times: the cap", 60, 0us, 60},
        {"a still screen: a tenth of a second at most", 60, 2'000'000us, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto enc = open_encoder(W, H, 1000, c.cap);
        PacedPictures pictures(ContentKind::Typing, W, H);
        for (int i = 0; i < 20; ++i) {
            CapturedFrame f = pictures.next(c.interval);
            if (c.interval == 0us) f.captured_at = {};
            ASSERT_TRUE(enc->encode(f, false).ok());
        }
        EXPECT_EQ(enc->told_fps(), c.told);
    }

    // A cap set later bounds what the library is told; lifted, the
    // pictures' own rate counts again.
    auto enc = open_encoder(W, H, 1000, 60);
    PacedPictures pictures(ContentKind::Typing, W, H);
    spend(*enc, pictures, 10, 0, 33'333us);
    EXPECT_EQ(enc->told_fps(), 30u);
    enc->set_rate(1000, 12);
    EXPECT_EQ(enc->told_fps(), 12u);
    enc->set_rate(1000, 60);
    EXPECT_EQ(enc->told_fps(), 30u);
}

// Pictures the library cannot make small enough for the target, and a
// picture far larger than the others (a page of text scrolled on): the
// library skips pictures, which come out empty, until its bytes are back at
// the target, instead of a link queueing them. Without skipping it would
// send the pictures at its coarsest, above the target. A keyframe asked for
// while it skips still comes (the library has not been seen to skip one;
// the encoder would give it to the next picture).
TEST(OpenH264Encoder, SkipsPicturesToKeepToTheTarget) {
    constexpr std::uint32_t W = 640, H = 360;
    struct Case {
        const char* what;
        ContentKind kind;
        std::uint32_t kbps;
    };
    const Case cases[] = {
        {"moving pictures below the coarsest the library makes", ContentKind::Moving, 200},
        {"scrolling text with pages far larger than the target", ContentKind::Scrolling, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto enc = open_encoder(W, H, c.kbps, 30);
        PacedPictures pictures(c.kind, W, H);
        std::size_t bytes = 0;
        int skipped = 0, asked = 0, keyframes_after_asking = 0, asked_on_skipped = 0;
        bool force_next = false, waiting_for_keyframe = false;
        constexpr int FRAMES = 240, FROM = 60;
        for (int i = 0; i < FRAMES; ++i) {
            const bool force = force_next || i == 150;
            force_next = false;
            auto out = enc->encode(pictures.next(33'333us), force);
            ASSERT_TRUE(out.ok());
            if (force && !waiting_for_keyframe) ++asked;
            if (force) waiting_for_keyframe = true;
            if (out->data.empty()) {
                ++skipped;
                EXPECT_FALSE(out->keyframe);
                asked_on_skipped += force;
                // A keyframe asked for while the library skips.
                if (i >= 100 && asked < 2 && !waiting_for_keyframe) force_next = true;
                continue;
            }
            if (waiting_for_keyframe) {
                EXPECT_TRUE(out->keyframe) << "picture " << i;
                EXPECT_TRUE(has_idr(*out)) << "picture " << i;
                keyframes_after_asking += out->keyframe;
                waiting_for_keyframe = false;
            }
            // The keyframes asked for are the caller's to pay for.
            if (i >= FROM && !out->keyframe) bytes += out->data.size();
        }
        const double kbps = double(bytes) * 8.0 / ((FRAMES - FROM) / 30.0) / 1000.0;
        RecordProperty(std::string(c.kind == ContentKind::Moving ? "moving" : "scrolling") + "_kbps",
                       std::to_string(kbps) + " skipped " + std::to_string(skipped) +
                           ", keyframes asked on " + std::to_string(asked_on_skipped) + " skipped pictures");
        EXPECT_GT(skipped, 0);
        EXPECT_LT(kbps, c.kbps * 1.25);
        EXPECT_EQ(keyframes_after_asking, asked);
        EXPECT_FALSE(waiting_for_keyframe);
    }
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

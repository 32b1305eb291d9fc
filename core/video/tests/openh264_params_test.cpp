/*
 * Checks how openh264_params turns a picture size and a target rate into encoder parameters, and
 * when rate_change_rebuilds asks for a new encoder. The parameter tests start from the library's
 * own defaults, and no picture is encoded here.
 */
#include "video/openh264_params.h"

#include <gtest/gtest.h>

namespace kestavon::video {
namespace {

// The encoder exists only to fill the struct, which is returned by value after the encoder is
// destroyed. EXPECT_EQ is used because gtest's ASSERT macros do not compile in a function that
// returns a value.
SEncParamExt library_defaults() {
    ISVCEncoder* e = nullptr;
    EXPECT_EQ(WelsCreateSVCEncoder(&e), 0);
    SEncParamExt p{};
    e->GetDefaultParams(&p);
    WelsDestroySVCEncoder(e);
    return p;
}

TEST(OpenH264Params, RateFloors) {
    struct Case {
        std::uint32_t kbps, fps;
        int bitrate;
        float frame_rate;
    };
    const Case cases[] = {
        {150, 0, 200'000, 1.0f},  // floors: 200 kbit/s and 1 fps
        {200, 1, 200'000, 1.0f},
        {6000, 60, 6'000'000, 60.0f},
        {20000, 30, 20'000'000, 30.0f},
    };
    const SEncParamExt defaults = library_defaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kbps << " kbps, " << c.fps << " fps");
        SEncParamExt p = openh264_params(defaults, 1280, 720, c.kbps, c.fps);
        // Layer 0 has to repeat the overall target, and its maximum equals it too: 6000 kbps gives
        // 6'000'000 in all three fields.
        EXPECT_EQ(p.iTargetBitrate, c.bitrate);
        EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, c.bitrate);
        EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, c.bitrate);
        EXPECT_EQ(p.fMaxFrameRate, c.frame_rate);
        EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, c.frame_rate);
    }
}

TEST(OpenH264Params, ScreenContentWithoutPeriodicKeyframesOrSkipping) {
    SEncParamExt p = openh264_params(library_defaults(), 1920, 1080, 6000, 60);
    EXPECT_EQ(p.iUsageType, SCREEN_CONTENT_REAL_TIME);
    EXPECT_EQ(p.iRCMode, RC_QUALITY_MODE);
    EXPECT_EQ(p.iPicWidth, 1920);
    EXPECT_EQ(p.iPicHeight, 1080);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1920);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 1080);
    EXPECT_EQ(p.iSpatialLayerNum, 1);
    EXPECT_EQ(p.iTemporalLayerNum, 1);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);  // see OpenH264Slices
    // 0 turns the library's periodic keyframes off.
    EXPECT_EQ(p.uiIntraPeriod, 0u);
    EXPECT_TRUE(p.bEnableFrameSkip);
    EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
    // A minimum QP of 0 would make the library fall back to its own narrow range.
    EXPECT_GT(p.iMinQp, 0);
    EXPECT_EQ(p.iMaxQp, 51);
}

TEST(OpenH264Params, RebuildOnlyBeyondAQuarterOrOnAnotherFrameRate) {
    struct Case {
        std::uint32_t old_kbps, old_fps, kbps, fps;
        bool rebuilds;
    };
    // The limit is relative to the old rate: from 6000 to 7501, 4 × 1501 = 6004 exceeds 6000,
    // while 4500 gives exactly 6000 and keeps the encoder. In the 4'000'000'000 row, 32-bit
    // arithmetic would wrap 4 × 3'999'999'999 to 3'115'098'108, below the old rate, and answer
    // false.
    const Case cases[] = {
        {6000, 60, 7000, 60, false},  // 4 × 1000 ≤ 6000
        {6000, 60, 7500, 60, false},  // exactly a quarter
        {6000, 60, 7501, 60, true},        {6000, 60, 7600, 60, true},
        {6000, 60, 4500, 60, false},       {6000, 60, 4499, 60, true},
        {6000, 60, 6000, 30, true},  // another frame rate always rebuilds
        {6000, 60, 6000, 60, false},       {0, 60, 1, 60, true},
        {4'000'000'000u, 60, 1, 60, true},  // no overflow in 4 × difference
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.old_kbps << "@" << c.old_fps << " -> " << c.kbps << "@" << c.fps);
        EXPECT_EQ(rate_change_rebuilds(c.old_kbps, c.old_fps, c.kbps, c.fps), c.rebuilds);
    }
}

}  // namespace
}  // namespace kestavon::video

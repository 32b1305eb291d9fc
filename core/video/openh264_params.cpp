#include "video/openh264_params.h"

#include <algorithm>

namespace kestavon::video {

SEncParamExt openh264_params(const SEncParamExt& defaults, std::uint32_t width, std::uint32_t height,
                             std::uint32_t kbps, std::uint32_t fps) {
    SEncParamExt p = defaults;
    const int bitrate = library_bitrate(kbps);
    // The library clamps the frame rate to 1..60 itself.
    const float frame_rate = static_cast<float>(std::max<std::uint32_t>(fps, 1));

    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = bitrate;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = frame_rate;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;

    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = frame_rate;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    // One thread encodes a 1080p picture of moving content in 25-45 ms
    // (more under load), too slow for 30 a second; its slices are encoded
    // side by side.
    const std::uint32_t slices = slices_for(width, height);
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = slices;
    // The colours as bgra_to_i420 makes them: BT.601 limited range from sRGB.
    // Unsaid, a decoder takes BT.709 and shows a red as orange.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_IEC61966_2_1;
    layer.uiColorMatrix = CM_SMPTE170M;

    p.iComplexityMode = MEDIUM_COMPLEXITY;
    p.uiIntraPeriod = 0;  // keyframes only when asked for
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // A picture that changes much of the screen (a page scrolled on, a
    // window opened) comes out many times the size of the others whatever
    // the target; the library then skips the next pictures until the bytes
    // are back at the target, instead of the link queueing them behind it.
    // A skipped picture comes out empty.
    p.bEnableFrameSkip = true;
    // The library takes a minimum of 0 as "no range given" and then holds screen
    // content at QP 26..35 whatever the target, so the bitrate would not follow
    // the rate control. A minimum of 1 keeps the full range in force.
    p.iMinQp = 1;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = static_cast<unsigned short>(slices);
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    // Keyframes only when asked for: the detector's own ones (a page turned,
    // a window opened) cost many times a predicted picture, and on a slow
    // link such a picture is seconds of queue. Predicted pictures with intra
    // blocks carry the change within the rate.
    p.bEnableSceneChangeDetect = false;
    return p;
}

}  // namespace kestavon::video

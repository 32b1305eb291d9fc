/*
 * Pins the German error texts by comparing whole strings, so a changed word, prefix or codec name
 * fails; the codec cases also depend on codec_name's spelling.
 */
#include "video/video_error.h"

#include <gtest/gtest.h>

namespace kestavon::video {
namespace {

TEST(VideoError, Texts) {
    EXPECT_EQ(VideoError::codec_unavailable(VideoCodec::Vp9).message(),
              "Codec Vp9 auf dieser Plattform nicht verfügbar");
    EXPECT_EQ(VideoError::codec_unavailable(VideoCodec::Av1).message(),
              "Codec Av1 auf dieser Plattform nicht verfügbar");
    EXPECT_EQ(VideoError::encoder("x").message(), "Encoder-Fehler: x");
    EXPECT_EQ(VideoError::decoder("y").message(), "Decoder-Fehler: y");
}

}  // namespace
}  // namespace kestavon::video

// The session window decodes H.264 with the web engine's WebCodecs. Debian's
// web engine is built apart from its Chromium, so whether it carries an H.264
// decoder is checked here, in the program's own profile and scheme: the codec
// strings the window tries, and pictures from our own encoder decoded into the
// right colours (the stream naming the matrix they were made with).
#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "shell/qt/tests/qt_harness.h"
#include "video/openh264_encoder.h"

namespace kestavon::desktop::qt::testkit {
namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 192;

// Four quadrants: red, green / blue, white; frame i puts a black square at
// x = 16 + 16 i in the red one, so a decoded delta shows where it moved.
std::vector<std::uint8_t> quadrants(std::uint32_t index) {
    std::vector<std::uint8_t> bgra(std::size_t{kWidth} * kHeight * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const bool right = x >= kWidth / 2, bottom = y >= kHeight / 2;
            std::uint8_t b = 0, g = 0, r = 0;
            if (!bottom && !right) r = 255;
            if (!bottom && right) g = 255;
            if (bottom && !right) b = 255;
            if (bottom && right) b = g = r = 255;
            const std::uint32_t sx = 16 + 16 * index;
            if (x >= sx && x < sx + 32 && y >= 32 && y < 64) b = g = r = 0;
            std::uint8_t* p = &bgra[(std::size_t{y} * kWidth + x) * 4];
            p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
        }
    }
    return bgra;
}

class WebCodecsTest : public ShellTest {};

TEST_F(WebCodecsTest, SessionWindowCodecStringsAreSupported) {
    start_shell();
    // The window's candidates, in its order, with the configuration it asks for.
    auto got = await_js(main_window(),
                        "Promise.all(['avc1.42E01E', 'avc1.42001E', 'avc1.4D401E', 'avc1.64001E'].map(codec => "
                        "typeof VideoDecoder === 'undefined' ? 'no VideoDecoder' : "
                        "VideoDecoder.isConfigSupported({codec, optimizeForLatency: true}).then(r => r.supported)))");
    ASSERT_TRUE(got["ok"].toBool()) << got["v"].toString().toStdString();
    const QJsonArray supported = got["v"].toArray();
    ASSERT_EQ(supported.size(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(supported[i], QJsonValue(true)) << "candidate " << i;
}

TEST_F(WebCodecsTest, OwnEncodersKeyframeAndDeltaDecodeToThePicture) {
    auto encoder = video::OpenH264Encoder::open(kWidth, kHeight, 2000, 30);
    ASSERT_TRUE(encoder.ok()) << encoder.error().message();
    QJsonArray units;
    for (std::uint32_t i = 0; i < 2; ++i) {
        const auto bgra = quadrants(i);
        video::CapturedFrame frame;
        frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
        frame.width = kWidth;
        frame.height = kHeight;
        auto encoded = (*encoder)->encode(frame, i == 0);
        ASSERT_TRUE(encoded.ok()) << encoded.error().message();
        ASSERT_EQ(encoded->keyframe, i == 0);
        const auto bytes = encoded->data.span();
        units.append(QString::fromLatin1(
            QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toBase64()));
    }

    start_shell();
    // Annex B without a description, as the window configures it; the colour
    // of a few points of each decoded picture, read back from a 2D canvas.
    const QString script = QStringLiteral(R"((async () => {
      const units = %1.map(b => Uint8Array.from(atob(b), c => c.charCodeAt(0)));
      const pictures = [];
      let failure = null;
      const decoder = new VideoDecoder({
        output: f => {
          const c = new OffscreenCanvas(f.displayWidth, f.displayHeight);
          const g = c.getContext('2d');
          g.drawImage(f, 0, 0);
          const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
          pictures.push({w: f.displayWidth, h: f.displayHeight, matrix: f.colorSpace.matrix,
                         fullRange: f.colorSpace.fullRange,
                         points: [at(120, 20), at(240, 20), at(80, 150), at(240, 150), at(20, 48), at(56, 48)]});
          f.close();
        },
        error: e => { failure = String(e); },
      });
      decoder.configure({codec: 'avc1.42E01E', optimizeForLatency: true});
      units.forEach((data, i) => decoder.decode(new EncodedVideoChunk(
        {type: i === 0 ? 'key' : 'delta', timestamp: i * 33333, data})));
      await decoder.flush().catch(e => { failure = failure ?? String(e); });
      decoder.close();
      if (failure) throw new Error(failure);
      return pictures;
    })())")
                               .arg(QString::fromUtf8(QJsonDocument(units).toJson(QJsonDocument::Compact)));
    auto got = await_js(main_window(), script);
    ASSERT_TRUE(got["ok"].toBool()) << got["v"].toString().toStdString();
    const QJsonArray pictures = got["v"].toArray();
    ASSERT_EQ(pictures.size(), 2);

    using Rgb = std::array<int, 3>;
    const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, white{255, 255, 255}, black{0, 0, 0};
    // The square covers x 16..47 in frame 0 and 32..63 in frame 1: the delta
    // turns (20, 48) red and (56, 48) black.
    const std::vector<std::vector<Rgb>> expected = {
        {red, green, blue, white, black, red},
        {red, green, blue, white, red, black},
    };
    for (int p = 0; p < 2; ++p) {
        const auto picture = pictures[p].toObject();
        EXPECT_EQ(picture["w"].toInt(), int(kWidth)) << "picture " << p;
        EXPECT_EQ(picture["h"].toInt(), int(kHeight)) << "picture " << p;
        // The stream says how its colours were made; read as the other
        // matrix, the red would show as (255, 26, 0).
        EXPECT_EQ(picture["matrix"].toString().toStdString(), "smpte170m") << "picture " << p;
        EXPECT_EQ(picture["fullRange"].toBool(), false) << "picture " << p;
        const auto points = picture["points"].toArray();
        for (int i = 0; i < points.size(); ++i) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(points[i].toArray()[c].toInt(), expected[p][i][c], 12)
                    << "picture " << p << " point " << i << " channel " << c;
            }
        }
    }
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit

// Writes a short video in the form a session window receives it: frame-channel
// messages (header and H.264 access unit) made by the project's own encoder,
// each preceded by its length as a little-endian u32. The browser tests of the
// frontend feed them to a real webview decoder and check the pixels.
//
// The picture: four quadrants (top left red, top right green, bottom left
// blue, bottom right white) and a black 32 × 32 square in the red quadrant that
// moves 8 pixels to the right with every frame, so the last picture shows that
// the deltas were decoded too. Every frame carries the pointer at (0.1, 0.6), over
// the blue quadrant.
//
// Usage: kestavon_frame_fixture OUTPUT [FRAMES] [WIDTH HEIGHT]

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "net/framing/video_frame.h"
#include "shell/frame_packet.h"
#include "video/openh264_encoder.h"

namespace {

using namespace kestavon;

struct Bgra {
    std::uint8_t b, g, r;
};

std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    const std::uint32_t square_x = 16 + 8 * index;
    const std::uint32_t square_y = height / 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool right = x >= width / 2;
            const bool bottom = y >= height / 2;
            Bgra c = !bottom ? (right ? Bgra{0, 255, 0} : Bgra{0, 0, 255}) : (right ? Bgra{255, 255, 255} : Bgra{255, 0, 0});
            if (x >= square_x && x < square_x + 32 && y >= square_y && y < square_y + 32) c = {0, 0, 0};
            std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
    return bgra;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT [FRAMES] [WIDTH HEIGHT]\n", argv[0]);
        return 2;
    }
    const std::uint32_t frames = argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 30;
    const std::uint32_t width = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 640;
    const std::uint32_t height = argc > 4 ? static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10)) : 360;
    if (frames == 0 || width < 64 || height < 64 || 16 + 8 * frames + 32 > width / 2) {
        std::fprintf(stderr, "%s: %u frames do not fit a %ux%u picture\n", argv[0], frames, width, height);
        return 2;
    }

    auto encoder = video::OpenH264Encoder::open(width, height, 4000, 30);
    if (!encoder.ok()) {
        std::fprintf(stderr, "encoder: %s\n", encoder.error().message().c_str());
        return 1;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto bgra = picture(width, height, i);
        video::CapturedFrame captured;
        captured.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
        captured.width = width;
        captured.height = height;
        auto encoded = (*encoder)->encode(captured, i == 0);
        if (!encoded.ok()) {
            std::fprintf(stderr, "frame %u: %s\n", i, encoded.error().message().c_str());
            return 1;
        }
        net::VideoFrame frame;
        frame.payload = encoded->data;
        frame.sequence = i;
        frame.width = encoded->width;
        frame.height = encoded->height;
        frame.keyframe = encoded->keyframe;
        frame.pointer = net::PointerPosition{0.1f, 0.6f};
        const auto packet = desktop::frame_packet(frame);
        const std::uint32_t length = static_cast<std::uint32_t>(packet.size());
        const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                        static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
        out.write(reinterpret_cast<const char*>(prefix), 4);
        out.write(reinterpret_cast<const char*>(packet.data()), static_cast<std::streamsize>(packet.size()));
    }
    out.close();
    return out ? 0 : 1;
}

#pragma once
// Synthetic screen pictures (BGRA) for encoder tests and benchmarks: a page of
// dense text-like glyphs on a light background that can stay still, be typed
// into or scroll; or moving pictures (a fractal zoomed in and out and panned,
// the kind of content an encoder cannot shrink much, like a video playing).

#include <cstdint>
#include <vector>

namespace kestavon::testsupport {

enum class ContentKind { Static, Typing, Scrolling, Moving };

class ScreenContent {
public:
    ScreenContent(ContentKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed = 1);

    // The next picture of the sequence, width × height × 4 bytes.
    const std::vector<std::uint8_t>& next();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

private:
    void draw_glyph(std::vector<std::uint8_t>& picture, std::uint32_t x, std::uint32_t y, std::uint32_t code);
    void draw_fractal();
    void sample_fractal();

    ContentKind kind_;
    std::uint32_t width_, height_;
    std::uint32_t frame_ = 0;
    std::vector<std::uint8_t> page_;  // a taller page that scrolling moves through, or the fractal
    std::uint32_t page_width_;
    std::uint32_t page_height_;
    std::vector<std::uint8_t> picture_;
};

}  // namespace kestavon::testsupport

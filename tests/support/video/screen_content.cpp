#include "support/video/screen_content.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kestavon::testsupport {

namespace {

constexpr std::uint32_t CELL_W = 8, CELL_H = 16;  // one glyph cell
constexpr std::uint8_t PAPER[4] = {0xf4, 0xf1, 0xee, 0};
constexpr std::uint8_t INK[4] = {0x30, 0x28, 0x20, 0};
constexpr int FRACTAL_INSIDE = 96;  // escape count that stands for inside the set

std::uint32_t hash(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    v ^= v >> 16;
    return v;
}

}  // namespace

ScreenContent::ScreenContent(ContentKind kind, std::uint32_t width, std::uint32_t height, std::uint32_t seed)
    : kind_(kind), width_(width), height_(height), page_width_(width), page_height_(height * 3) {
    picture_.resize(std::size_t{width_} * height_ * 4);
    if (kind_ == ContentKind::Moving) {
        draw_fractal();
        return;
    }
    page_.resize(std::size_t{width_} * page_height_ * 4);
    for (std::size_t i = 0; i < page_.size(); i += 4) std::memcpy(&page_[i], PAPER, 4);
    // Lines of words with gaps, like a document; a coloured bar on top.
    for (std::uint32_t row = 0; row + CELL_H <= page_height_; row += CELL_H) {
        if (hash(row * 31 + seed) % 7 == 0) continue;  // an empty line now and then
        std::uint32_t len = (hash(row + seed) % (width_ / CELL_W)) * 3 / 4 + 8;
        for (std::uint32_t c = 0; c < len && (c + 2) * CELL_W <= width_; ++c) {
            std::uint32_t code = hash(row * 977 + c * 131 + seed);
            if (code % 6 == 0) continue;  // a space between words
            draw_glyph(page_, CELL_W * (c + 1), row, code);
        }
    }
    for (std::uint32_t y = 0; y < std::min<std::uint32_t>(28, page_height_); ++y)
        for (std::uint32_t x = 0; x < width_; ++x) {
            std::uint8_t* p = &page_[(std::size_t{y} * width_ + x) * 4];
            p[0] = 0x90, p[1] = 0x50, p[2] = 0x20;
        }
}

// A quarter larger than the picture each way, so that panning and zooming
// stay inside it: a stretch of the Mandelbrot set's border, as the escape
// count of each point (one byte), computed once.
void ScreenContent::draw_fractal() {
    page_width_ = std::max<std::uint32_t>(width_ + width_ / 4, 2);
    page_height_ = std::max<std::uint32_t>(height_ + height_ / 4, 2);
    page_.assign(std::size_t{page_width_} * page_height_, 0);
    constexpr double CENTRE_RE = -0.7436, CENTRE_IM = 0.1318, SPAN = 0.03;
    const double step = SPAN / page_width_;
    for (std::uint32_t y = 0; y < page_height_; ++y) {
        const double ci = CENTRE_IM + (double(y) - page_height_ / 2.0) * step;
        for (std::uint32_t x = 0; x < page_width_; ++x) {
            const double cr = CENTRE_RE + (double(x) - page_width_ / 2.0) * step;
            double zr = 0, zi = 0;
            int n = 0;
            while (n < FRACTAL_INSIDE && zr * zr + zi * zi < 4.0) {
                const double t = zr * zr - zi * zi + cr;
                zi = 2 * zr * zi + ci;
                zr = t;
                ++n;
            }
            page_[std::size_t{y} * page_width_ + x] = static_cast<std::uint8_t>(n);
        }
    }
}

// The fractal seen through a window that pans on an ellipse and zooms in
// and out (1 to 1.2 times), bilinearly sampled, its colours cycling: every
// pixel changes with every picture, and not by a plain shift (as with a
// video playing, little is left for the encoder's motion search to find).
void ScreenContent::sample_fractal() {
    constexpr double PI = 3.14159265358979;
    const double f = frame_;
    std::uint8_t palette[256][3] = {};  // FRACTAL_INSIDE and above: black
    for (int n = 0; n < FRACTAL_INSIDE; ++n)
        for (int c = 0; c < 3; ++c)
            palette[n][c] = static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(0.5 * n + 2.1 * c - 0.08 * f));
    const double zoom = 1.1 - 0.1 * std::cos(2 * PI * f / 90.0);
    const double cx = page_width_ / 2.0 + 0.1 * width_ * std::sin(2 * PI * f / 120.0);
    const double cy = page_height_ / 2.0 + 0.1 * height_ * std::sin(2 * PI * f / 160.0);
    // 16.16 fixed point: where the top-left pixel falls and the step per pixel.
    const auto fixed = [](double v) { return static_cast<std::int64_t>(v * 65536.0); };
    const std::int64_t step = fixed(1.0 / zoom);
    const std::int64_t x0 = fixed(cx - width_ / 2.0 / zoom), y0 = fixed(cy - height_ / 2.0 / zoom);
    const std::int64_t max_x = std::int64_t{page_width_} - 2, max_y = std::int64_t{page_height_} - 2;
    for (std::uint32_t y = 0; y < height_; ++y) {
        const std::int64_t by = y0 + step * y;
        const std::int64_t iy = std::clamp<std::int64_t>(by >> 16, 0, max_y);
        const std::uint32_t fy = static_cast<std::uint32_t>((by >> 8) & 255);
        const std::uint8_t* row0 = &page_[std::size_t(iy) * page_width_];
        const std::uint8_t* row1 = row0 + page_width_;
        std::uint8_t* out = &picture_[std::size_t{y} * width_ * 4];
        for (std::uint32_t x = 0; x < width_; ++x) {
            const std::int64_t bx = x0 + step * x;
            const std::size_t ix = std::size_t(std::clamp<std::int64_t>(bx >> 16, 0, max_x));
            const std::uint32_t fx = static_cast<std::uint32_t>((bx >> 8) & 255);
            const std::uint8_t *a = palette[row0[ix]], *b = palette[row0[ix + 1]];
            const std::uint8_t *c = palette[row1[ix]], *d = palette[row1[ix + 1]];
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t top = a[k] * (256 - fx) + b[k] * fx;
                const std::uint32_t bottom = c[k] * (256 - fx) + d[k] * fx;
                out[x * 4 + k] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy) >> 16);
            }
            out[x * 4 + 3] = 0;
        }
    }
}

void ScreenContent::draw_glyph(std::vector<std::uint8_t>& picture, std::uint32_t x, std::uint32_t y,
                               std::uint32_t code) {
    // A 6 × 11 bit pattern inside the cell, with a thicker stem so it looks like type.
    for (std::uint32_t gy = 2; gy < 13; ++gy)
        for (std::uint32_t gx = 1; gx < 7; ++gx) {
            bool ink = (hash(code + gy * 7 + gx) & 3) == 0 || (gx == 1 + code % 5 && gy > 3);
            std::uint8_t* p = &picture[(std::size_t{y + gy} * width_ + x + gx) * 4];
            std::memcpy(p, ink ? INK : PAPER, 4);
        }
}

const std::vector<std::uint8_t>& ScreenContent::next() {
    std::uint32_t offset = 0;
    switch (kind_) {
        case ContentKind::Static: break;
        case ContentKind::Typing: {
            // Three characters a frame, written into a clean area in the middle of the page.
            for (std::uint32_t k = 0; k < 3; ++k) {
                std::uint32_t n = frame_ * 3 + k;
                std::uint32_t cols = width_ / CELL_W - 4;
                std::uint32_t x = CELL_W * (2 + n % cols);
                std::uint32_t y = height_ / 3 + CELL_H * ((n / cols) % 10);
                draw_glyph(page_, x, y, hash(n + 12345));
            }
            break;
        }
        case ContentKind::Scrolling: offset = (frame_ * 12) % (page_height_ - height_); break;
        case ContentKind::Moving:
            sample_fractal();
            ++frame_;
            return picture_;
    }
    std::memcpy(picture_.data(), page_.data() + std::size_t{offset} * width_ * 4, picture_.size());
    ++frame_;
    return picture_;
}

}  // namespace kestavon::testsupport

#include "support/video/screen_content.h"

#include <algorithm>
#include <cstring>

namespace kestavon::testsupport {

namespace {

constexpr std::uint32_t CELL_W = 8, CELL_H = 16;  // one glyph cell
constexpr std::uint8_t PAPER[4] = {0xf4, 0xf1, 0xee, 0};
constexpr std::uint8_t INK[4] = {0x30, 0x28, 0x20, 0};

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
    : kind_(kind), width_(width), height_(height), page_height_(height * 3) {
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
    picture_.resize(std::size_t{width_} * height_ * 4);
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
    }
    std::memcpy(picture_.data(), page_.data() + std::size_t{offset} * width_ * 4, picture_.size());
    ++frame_;
    return picture_;
}

}  // namespace kestavon::testsupport

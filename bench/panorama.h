#pragma once
// The picture the benchmarks pan across a 1080p screen: twice as wide as
// the screen (a pan is then a copy of rows), smooth colours under a grid,
// colour bars and blocks of noise: sharp edges and detail an encoder has to
// follow. 0x00RRGGBB per pixel, which is BGRA in memory.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace kestavon::bench {

inline std::vector<std::uint32_t> panorama(int w, int h) {
    std::vector<std::uint32_t> px(std::size_t(w) * h);
    std::mt19937 rng(5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            auto r = std::uint32_t(127 + 120 * std::sin(fx * 12.6 + fy * 3));
            auto g = std::uint32_t(127 + 120 * std::sin(fy * 9.4 + 1));
            auto b = std::uint32_t(127 + 120 * std::cos((fx + fy) * 7.1));
            if (x % 160 < 3 || y % 120 < 3) r = g = b = 20;
            if (y > h / 3 && y < h / 3 + 90) {
                static constexpr std::uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                                         0xff00ff, 0xff0000, 0x0000ff, 0x000000};
                const std::uint32_t c = bars[(x / 120) % 8];
                r = c >> 16, g = (c >> 8) & 0xff, b = c & 0xff;
            }
            px[std::size_t(y) * w + x] = (r << 16) | (g << 8) | b;
        }
    for (int k = 0; k < 60; ++k) {
        const int bx = int(rng() % unsigned(w - 64)), by = int(rng() % unsigned(h - 64));
        for (int y = by; y < by + 48; ++y)
            for (int x = bx; x < bx + 48; ++x) px[std::size_t(y) * w + x] = rng() & 0xffffff;
    }
    return px;
}

// How far the picture moves per frame, in pixels.
inline constexpr int PANORAMA_STEP = 6;

}  // namespace kestavon::bench

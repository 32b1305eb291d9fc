#include "video/bgra_to_i420.h"

#include <cstring>

// This file is built with -O3 so that GCC vectorises the row loops; each row
// function is also cloned for AVX2 and picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KESTAVON_ROW_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KESTAVON_ROW_CLONES
#endif

namespace kestavon::video {
namespace {

// Y = (66 R + 129 G + 25 B) / 256 + 16, truncated: never leaves 16..235.
KESTAVON_ROW_CLONES
void luma_row(const std::uint8_t* __restrict src, std::uint32_t width, std::uint8_t* __restrict y) {
    for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t px;
        std::memcpy(&px, src + 4 * std::size_t{x}, 4);
        // 16-bit lanes suffice (the biased sum stays below 60,200) and halve the vector work.
        auto lo = static_cast<std::uint16_t>(px), hi = static_cast<std::uint16_t>(px >> 16);
        std::uint16_t b = lo & 0xff, g = lo >> 8, r = hi & 0xff;
        y[x] =
            static_cast<std::uint8_t>(static_cast<std::uint16_t>(66 * r + 129 * g + 25 * b + (16 << 8)) >> 8);
    }
}

// With the block sums S (four pixels each):
//   U = (112 Sb − 38 Sr − 74 Sg) / 1024 + 128,  V = (112 Sr − 94 Sg − 18 Sb) / 1024 + 128,
// truncated. Both stay within 16..240, so the biased numerator is never negative.
KESTAVON_ROW_CLONES
void chroma_row(const std::uint8_t* __restrict row0, const std::uint8_t* __restrict row1,
                std::uint32_t half_width, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
    for (std::uint32_t j = 0; j < half_width; ++j) {
        std::uint32_t a, b, c, d;
        std::memcpy(&a, row0 + 8 * std::size_t{j}, 4);
        std::memcpy(&b, row0 + 8 * std::size_t{j} + 4, 4);
        std::memcpy(&c, row1 + 8 * std::size_t{j}, 4);
        std::memcpy(&d, row1 + 8 * std::size_t{j} + 4, 4);
        std::int32_t sb = static_cast<std::int32_t>((a & 0xff) + (b & 0xff) + (c & 0xff) + (d & 0xff));
        std::int32_t sg = static_cast<std::int32_t>(((a >> 8) & 0xff) + ((b >> 8) & 0xff) +
                                                    ((c >> 8) & 0xff) + ((d >> 8) & 0xff));
        std::int32_t sr = static_cast<std::int32_t>(((a >> 16) & 0xff) + ((b >> 16) & 0xff) +
                                                    ((c >> 16) & 0xff) + ((d >> 16) & 0xff));
        u[j] = static_cast<std::uint8_t>((112 * sb - 38 * sr - 74 * sg + (128 << 10)) >> 10);
        v[j] = static_cast<std::uint8_t>((112 * sr - 94 * sg - 18 * sb + (128 << 10)) >> 10);
    }
}

}  // namespace

void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    const std::uint32_t half_width = width / 2;
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* row0 = src + src_stride * row;
        const std::uint8_t* row1 = row0 + src_stride;
        luma_row(row0, width, y + std::size_t{width} * row);
        luma_row(row1, width, y + std::size_t{width} * (row + 1));
        chroma_row(row0, row1, half_width, u + std::size_t{half_width} * (row / 2),
                   v + std::size_t{half_width} * (row / 2));
    }
}

}  // namespace kestavon::video

#include "video/bgra_to_i420.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define KESTAVON_HAVE_AVX2_KERNEL 1
#include <immintrin.h>
#endif

// This file is built with -O3 so that GCC vectorises the portable row loops
// (SSE2 on any x86-64). Where the CPU has AVX2, a hand-written kernel does the
// work instead; the portable loops then only finish each row's last columns.

namespace kestavon::video {
namespace {

// Y = (66 R + 129 G + 25 B) / 256 + 16, truncated: never leaves 16..235.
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

// Two source rows: both luma rows and the chroma row between them.
void row_pair_portable(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    luma_row(row0, width, y0);
    luma_row(row1, width, y1);
    chroma_row(row0, row1, width / 2, u, v);
}

#ifdef KESTAVON_HAVE_AVX2_KERNEL

#define KESTAVON_AVX2 __attribute__((target("avx2")))

// Every byte pattern below repeats per 128-bit lane, as the in-lane shuffles
// and the byte multiply-adds work lane by lane.
#define KESTAVON_LANES(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
#define KESTAVON_QUAD(a, b, c, d) KESTAVON_LANES(a, b, c, d, a, b, c, d, a, b, c, d, a, b, c, d)

// 32 luma bytes from 32 pixels (four registers of eight).
//
// vpmaddubsw multiplies unsigned pixel bytes by signed byte weights and adds
// neighbouring pairs into 16 bits with saturation, so each weight must stay
// below 128 and each pair sum below 32,768. G's weight of 129 does not fit;
// G is therefore used twice, each pixel reordered to G B G R and weighted
// 80, 25, 49, 66: the pairs 80 G + 25 B (≤ 26,775) and 49 G + 66 R (≤ 29,325)
// never saturate, and vpmaddwd with ones adds them exactly into 32 bits.
// The bias 16 · 256 is a whole multiple of 256, so it is added after the shift,
// to the bytes.
KESTAVON_AVX2 inline __m256i luma_32(const __m256i* px) {
    const __m256i gbgr = KESTAVON_LANES(1, 0, 1, 2, 5, 4, 5, 6, 9, 8, 9, 10, 13, 12, 13, 14);
    const __m256i weights = KESTAVON_QUAD(80, 25, 49, 66);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sum[4];
    for (int k = 0; k < 4; ++k)
        sum[k] = _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(px[k], gbgr), weights), ones);
    // The sums (≤ 56,100) fit unsigned 16 bits; the packs interleave the
    // registers lane by lane, and the final dword permutation restores the
    // pixel order.
    __m256i lo = _mm256_srli_epi16(_mm256_packus_epi32(sum[0], sum[1]), 8);
    __m256i hi = _mm256_srli_epi16(_mm256_packus_epi32(sum[2], sum[3]), 8);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi),
                                                _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    return _mm256_add_epi8(bytes, _mm256_set1_epi8(16));
}

// 16 U and 16 V bytes from the 2 × 32 pixels of two rows.
//
// Each row is reordered so the same channel of two neighbouring pixels sits
// side by side (B0 B1 G0 G1 R0 R1 X0 X1); vpmaddubsw with ones then sums the
// pairs, and adding the two rows gives the block sums Sb Sg Sr SX (≤ 1,020) in
// 16-bit lanes. vpmaddwd of the sums with (112, −74, 112, 0) gives
// 112 Sb − 74 Sg and 112 Sr; of the sums with their halves swapped
// (Sr SX Sb Sg) and (−38, 0, −18, −94) it gives −38 Sr and −18 Sb − 94 Sg.
// Added, each block holds its U numerator and then its V numerator in 32 bits.
// The bias 128 · 1024 is a whole multiple of 1024: an arithmetic shift and a
// flip of the top bit (+128 on the signed byte) replace the addition.
KESTAVON_AVX2 inline __m256i chroma_32(const __m256i* row0, const __m256i* row1) {
    const __m256i pairs = KESTAVON_LANES(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i direct = _mm256_setr_epi16(112, -74, 112, 0, 112, -74, 112, 0, 112, -74, 112, 0, 112, -74, 112, 0);
    const __m256i swapped =
        _mm256_setr_epi16(-38, 0, -18, -94, -38, 0, -18, -94, -38, 0, -18, -94, -38, 0, -18, -94);
    __m256i uv[4];
    for (int k = 0; k < 4; ++k) {
        __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(row0[k], pairs), ones),
                                     _mm256_maddubs_epi16(_mm256_shuffle_epi8(row1[k], pairs), ones));
        __m256i n = _mm256_add_epi32(_mm256_madd_epi16(s, direct),
                                     _mm256_madd_epi16(_mm256_shuffle_epi32(s, 0xB1), swapped));
        uv[k] = _mm256_srai_epi32(n, 10);  // −112..111: the signed packs keep them exact
    }
    __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(uv[0], uv[1]), _mm256_packs_epi32(uv[2], uv[3]));
    bytes = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    bytes = _mm256_xor_si256(bytes, _mm256_set1_epi8(static_cast<char>(0x80)));
    // U0 V0 U1 V1 …: the U bytes to the low half, the V bytes to the high half.
    const __m256i split = KESTAVON_LANES(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(bytes, split), 0xD8);
}

KESTAVON_AVX2 void row_pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                                 std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v) {
    std::uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i a[4], b[4];
        for (int k = 0; k < 4; ++k) {
            a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * std::size_t{x} + 32 * k));
            b[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * std::size_t{x} + 32 * k));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x), luma_32(a));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x), luma_32(b));
        __m256i uv = chroma_32(a, b);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    if (x < width)
        row_pair_portable(row0 + 4 * std::size_t{x}, row1 + 4 * std::size_t{x}, width - x, y0 + x, y1 + x,
                          u + x / 2, v + x / 2);
}

#undef KESTAVON_QUAD
#undef KESTAVON_LANES
#undef KESTAVON_AVX2

#endif  // KESTAVON_HAVE_AVX2_KERNEL

using RowPair = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint8_t*,
                         std::uint8_t*, std::uint8_t*);

void convert(RowPair row_pair, const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
             std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    const std::uint32_t half_width = width / 2;
    for (std::uint32_t row = 0; row + 1 < height; row += 2) {
        const std::uint8_t* row0 = src + src_stride * row;
        row_pair(row0, row0 + src_stride, width, y + std::size_t{width} * row, y + std::size_t{width} * (row + 1),
                 u + std::size_t{half_width} * (row / 2), v + std::size_t{half_width} * (row / 2));
    }
}

}  // namespace

void bgra_to_i420(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    if (detail::avx2_supported())
        detail::bgra_to_i420_avx2(src, src_stride, width, height, y, u, v);
    else
        detail::bgra_to_i420_portable(src, src_stride, width, height, y, u, v);
}

namespace detail {

bool avx2_supported() {
#ifdef KESTAVON_HAVE_AVX2_KERNEL
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
#else
    return false;
#endif
}

void bgra_to_i420_portable(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                           std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
    convert(row_pair_portable, src, src_stride, width, height, y, u, v);
}

void bgra_to_i420_avx2(const std::uint8_t* src, std::size_t src_stride, std::uint32_t width,
                       std::uint32_t height, std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
#ifdef KESTAVON_HAVE_AVX2_KERNEL
    convert(row_pair_avx2, src, src_stride, width, height, y, u, v);
#else
    convert(row_pair_portable, src, src_stride, width, height, y, u, v);
#endif
}

}  // namespace detail
}  // namespace kestavon::video

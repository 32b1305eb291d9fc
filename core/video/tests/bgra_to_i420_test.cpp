/*
 * Checks that turning BGRA pictures into the three planes of I420 gives exactly the bytes of a
 * plain scalar formula written out here. A picture goes through convert, which runs one chosen
 * conversion, and through reference, which works pixel by pixel; the planes must then match with
 * no tolerance. Solid colours are held against written-down results instead, which also guards
 * against a mistake in the formula itself. The portable and AVX2 conversions are called directly
 * as well, the latter only where the CPU supports it.
 */
#include "video/bgra_to_i420.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace kestavon::video {
namespace {

struct I420 {
    std::vector<std::uint8_t> y, u, v;
};

using Conversion = void (*)(const std::uint8_t*, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t*,
                            std::uint8_t*, std::uint8_t*);

// Converts the left width columns of a picture whose rows are src_width pixels long. Width and
// height must be even, since each chroma plane gets a quarter of the pixels, and src_width must be
// at least width.
I420 convert(const std::vector<std::uint8_t>& bgra, std::uint32_t src_width, std::uint32_t width,
             std::uint32_t height, Conversion conversion = bgra_to_i420) {
    I420 out{std::vector<std::uint8_t>(std::size_t{width} * height),
             std::vector<std::uint8_t>(std::size_t{width} * height / 4),
             std::vector<std::uint8_t>(std::size_t{width} * height / 4)};
    conversion(bgra.data(), std::size_t{src_width} * 4, width, height, out.y.data(), out.u.data(),
               out.v.data());
    return out;
}

// The formula as written down: single precision, the middle product first and
// the outer two added by fused multiply-add, clamped, then truncated.
std::uint8_t to_byte(float v) {
    // The clamp has to come before the cast: converting a float outside the byte's range is
    // undefined in C++. The cast then drops the fraction, so 81.74 becomes 81.
    return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

I420 reference(const std::vector<std::uint8_t>& bgra, std::uint32_t src_width, std::uint32_t width,
               std::uint32_t height) {
    I420 out{std::vector<std::uint8_t>(std::size_t{width} * height),
             std::vector<std::uint8_t>(std::size_t{width} * height / 4),
             std::vector<std::uint8_t>(std::size_t{width} * height / 4)};
    // Rows are stepped by src_width, not width, so columns beyond the converted part are passed
    // over.
    auto px = [&](std::uint32_t x, std::uint32_t y) { return &bgra[(std::size_t{y} * src_width + x) * 4]; };
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* p = px(x, y);
            float b = p[0], g = p[1], r = p[2];
            // The grouping is part of the expected result: another order of roundings can change
            // the last bit of the sum, and truncation can turn that into a different byte. White
            // gives 255 × 0.859375 + 16 = 235.14, stored as 235.
            out.y[std::size_t{y} * width + x] =
                to_byte(std::fma(b, 0.09765625f, std::fma(r, 0.2578125f, g * 0.50390625f)) + 16.0f);
        }
    for (std::uint32_t i = 0; i < height / 2; ++i)
        for (std::uint32_t j = 0; j < width / 2; ++j) {
            // Chroma comes from the mean of a 2 × 2 block. The sums reach at most 1020 and the
            // quarter is exact in a float, so the order of adding does not matter and the fraction
            // survives: 1, 2, 2, 2 gives 1.75.
            float sr = 0, sg = 0, sb = 0;
            for (std::uint32_t dy = 0; dy < 2; ++dy)
                for (std::uint32_t dx = 0; dx < 2; ++dx) {
                    const std::uint8_t* p = px(2 * j + dx, 2 * i + dy);
                    sb += p[0], sg += p[1], sr += p[2];
                }
            float r = sr * 0.25f, g = sg * 0.25f, b = sb * 0.25f;
            std::size_t k = std::size_t{i} * (width / 2) + j;
            // The three weights add up to zero in both chroma formulas, so a grey block lands on
            // 128. Pure blue gives U = 255 × 0.4375 + 128 = 239.56, stored as 239.
            out.u[k] = to_byte(std::fma(b, 0.4375f, std::fma(r, -0.1484375f, g * -0.2890625f)) + 128.0f);
            out.v[k] = to_byte(std::fma(b, -0.0703125f, std::fma(r, 0.4375f, g * -0.3671875f)) + 128.0f);
        }
    return out;
}

// A colour in the byte order of the picture, blue first, with the plane values expected for it.
struct Solid {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
};

TEST(BgraToI420, SolidColours) {
    // Red and blue show truncation: rounding would give Y 82 and 41, V 240 and U 240.
    const Solid cases[] = {
        {"white", 255, 255, 255, 235, 128, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"red", 0, 0, 255, 81, 90, 239},
        {"blue", 255, 0, 0, 40, 239, 110},
    };
    for (const Solid& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bgra;
        for (int i = 0; i < 8 * 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 0xff});
        I420 out = convert(bgra, 8, 8, 4);
        // ASSERT ends the test at the first wrong byte, so a bad colour does not report every
        // pixel.
        for (std::uint8_t y : out.y) ASSERT_EQ(y, c.y);
        for (std::uint8_t u : out.u) ASSERT_EQ(u, c.u);
        for (std::uint8_t v : out.v) ASSERT_EQ(v, c.v);
    }
}

TEST(BgraToI420, EqualsTheFormulaOnRandomPictures) {
    struct Size {
        std::uint32_t src_width, width, height;
    };
    // Widths around the vector lengths, and sources one column wider than the
    // converted part (an odd picture cropped through the stride).
    const Size sizes[] = {{2, 2, 2}, {30, 30, 6}, {64, 64, 8}, {66, 66, 4}, {97, 96, 10}, {1921, 1920, 4}};
    // The fixed seed gives the same pictures on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const Size& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.src_width << "x" << s.height);
        std::vector<std::uint8_t> bgra(std::size_t{s.src_width} * (s.height + 1) * 4);
        for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
        I420 got = convert(bgra, s.src_width, s.width, s.height);
        I420 want = reference(bgra, s.src_width, s.width, s.height);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
    }
}

// Every value of each channel against the others at 0 and 255, two identical
// rows: the corners where a narrower intermediate or a wrong bias would show.
std::vector<std::uint8_t> channel_extremes() {
    std::vector<std::uint8_t> bgra;
    for (int v = 0; v < 256; ++v)
        for (int other : {0, 255})
            for (int ch = 0; ch < 3; ++ch) {
                std::uint8_t p[4] = {std::uint8_t(other), std::uint8_t(other), std::uint8_t(other), 0};
                p[ch] = std::uint8_t(v);
                bgra.insert(bgra.end(), p, p + 4);
                bgra.insert(bgra.end(), p, p + 4);
            }
    bgra.insert(bgra.end(), bgra.begin(), bgra.end());  // a second, identical row
    return bgra;
}
// Pixels in a row: 256 values × 2 levels of the others × 3 channels × 2 copies = 3072. It must
// follow the loops of channel_extremes.
constexpr std::uint32_t EXTREMES_WIDTH = 256 * 2 * 3 * 2;

TEST(BgraToI420, EqualsTheFormulaOnEveryGreyAndChannelExtreme) {
    const std::vector<std::uint8_t> bgra = channel_extremes();
    const std::uint32_t width = EXTREMES_WIDTH;
    I420 got = convert(bgra, width, width, 2);
    I420 want = reference(bgra, width, width, 2);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.u, want.u);
    EXPECT_EQ(got.v, want.v);
}

TEST(BgraToI420, EachImplementationEqualsTheFormula) {
    // The dispatching call above reaches only the one this CPU selects; both
    // must give the formula's bytes. Widths around the AVX2 kernel's 32 pixels
    // per step, with the rest of a row left to the portable loops; the unused
    // fourth byte is random and must not count.
    struct Implementation {
        const char* name;
        Conversion conversion;
    };
    std::vector<Implementation> implementations = {{"portable", detail::bgra_to_i420_portable}};
    // Added only after the CPU check, because running AVX2 instructions on a CPU without them
    // would crash the test.
    if (detail::avx2_supported()) implementations.push_back({"avx2", detail::bgra_to_i420_avx2});
    struct Size {
        std::uint32_t src_width, width, height;
    };
    // Width 30 never fills a 32-pixel step, 32 fills one exactly, 34 leaves two pixels over and 62
    // leaves 30, the longest even remainder.
    const Size sizes[] = {{2, 2, 2},   {30, 30, 2},  {32, 32, 2},   {34, 34, 4},    {62, 62, 2},  {64, 64, 6},
                          {65, 64, 2}, {66, 66, 4},  {96, 96, 2},   {127, 126, 4},  {130, 128, 2}, {1920, 1920, 4},
                          {1921, 1920, 2}, {1922, 1922, 2}};
    const std::vector<std::uint8_t> extremes = channel_extremes();
    for (const Implementation& impl : implementations) {
        SCOPED_TRACE(impl.name);
        // Seeded anew for each implementation, so both are given the same pictures.
        std::mt19937 rng(11);
        for (const Size& s : sizes) {
            SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " of " << s.src_width);
            std::vector<std::uint8_t> bgra(std::size_t{s.src_width} * (s.height + 1) * 4);
            for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
            I420 got = convert(bgra, s.src_width, s.width, s.height, impl.conversion);
            I420 want = reference(bgra, s.src_width, s.width, s.height);
            EXPECT_EQ(got.y, want.y);
            EXPECT_EQ(got.u, want.u);
            EXPECT_EQ(got.v, want.v);
        }
        I420 got = convert(extremes, EXTREMES_WIDTH, EXTREMES_WIDTH, 2, impl.conversion);
        I420 want = reference(extremes, EXTREMES_WIDTH, EXTREMES_WIDTH, 2);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
    }
}

TEST(BgraToI420, ImplementationsAgreeOnAFullPicture) {
    // A whole 1080p picture of random bytes through both, byte for byte.
    if (!detail::avx2_supported()) GTEST_SKIP() << "this CPU has no AVX2";
    std::mt19937 rng(5);
    std::vector<std::uint8_t> bgra(std::size_t{1920} * 1080 * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng());
    I420 portable = convert(bgra, 1920, 1920, 1080, detail::bgra_to_i420_portable);
    I420 avx2 = convert(bgra, 1920, 1920, 1080, detail::bgra_to_i420_avx2);
    // Compares the two implementations with each other, not with reference; a failure names the
    // plane but not the position.
    EXPECT_TRUE(portable.y == avx2.y);
    EXPECT_TRUE(portable.u == avx2.u);
    EXPECT_TRUE(portable.v == avx2.v);
}

}  // namespace
}  // namespace kestavon::video

/*
 * Checks hex conversion both ways: writing gives two lower-case digits per byte, and reading takes
 * either case but yields no value for malformed text.
 */
#include "runtime/hex.h"

#include <gtest/gtest.h>

namespace kestavon::rt {
namespace {

TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
    const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa0ff");
    EXPECT_EQ(hex_lower(std::string_view("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(bytes_from_hex("000fA0Ff"), bytes);
    EXPECT_EQ(bytes_from_hex(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RefusesWhatIsNotExactlyHexDigits) {
    for (const char* text : {"0", "abc", "0g", "0x12", " 12", "12 ", "1-"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(bytes_from_hex(text));
    }
    // Two bytes need exactly four digits, so six and two are both refused, neither cut nor padded.
    EXPECT_FALSE(array_from_hex<2>("aabbcc"));
    EXPECT_FALSE(array_from_hex<2>("aa"));
    EXPECT_EQ(array_from_hex<2>("aabb"), (std::array<std::uint8_t, 2>{0xaa, 0xbb}));
}

}  // namespace
}  // namespace kestavon::rt

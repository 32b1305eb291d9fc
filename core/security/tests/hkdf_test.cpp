/*
 * Feeds hkdf_sha256 three known input sets and compares the output, as lower-case hex, with the
 * expected string. The table builds the salt, key material and info from counted or repeated
 * bytes, and one loop runs the cases.
 */
#include "security/hkdf.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "reference_peer.h"
#include "runtime/hex.h"

namespace kestavon::security {
namespace {

// The values count up in a uint8_t: range(0xb0, 80) ends exactly at 0xff, so no case wraps.
std::vector<std::uint8_t> range(std::uint8_t first, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

struct HkdfCase {
    const char* name;
    std::vector<std::uint8_t> salt, ikm, info;
    std::size_t length;
    const char* okm;
};

// RFC 5869, test cases 1 to 3: short, several output blocks, empty salt and info.
TEST(Hkdf, MatchesTheRfcVectors) {
    const std::vector<HkdfCase> cases = {
        {"basic", range(0x00, 13), std::vector<std::uint8_t>(22, 0x0b), range(0xf0, 10), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"long inputs", range(0x60, 80), range(0x00, 80), range(0xb0, 80), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"empty salt and info",
         {},
         std::vector<std::uint8_t>(22, 0x0b),
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The buffer's size is the only way the length is passed on. 82 bytes take two full
        // 32-byte blocks and 18 bytes of a third.
        std::vector<std::uint8_t> out(c.length);
        hkdf_sha256(c.salt, c.ikm, c.info, out);
        EXPECT_EQ(rt::hex_lower(out), c.okm) << c.name;
    }
}

}  // namespace
}  // namespace kestavon::security

/*
 * Turns a base32 secret and a point in time into a six-digit code, and converts between bytes and
 * base32. Both conversions push bits through a small accumulator. An undecodable secret or a
 * failed HMAC yields an empty string.
 */
#include "support/account/totp.h"

#include <gnutls/crypto.h>

#include <cstdio>

namespace kestavon::testsupport {
namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

// 0xFF gives 31, '7'; the 3 bits left over are padded with zeros to 28, '4', so the text is "74".
std::string base32_encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const auto b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out += kAlphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
    return out;
}

// Accepts lower case but refuses '=' and spaces. Leftover bits short of a byte are dropped: "74"
// gives 0xFF again.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    unsigned buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto pos = kAlphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (pos == std::string_view::npos) return std::nullopt;
        buffer = (buffer << 5) | static_cast<unsigned>(pos);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return out;
}

std::string totp_code(std::string_view secret_base32, std::chrono::system_clock::time_point at) {
    const auto key = base32_decode(secret_base32);
    if (!key) return {};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    const std::uint64_t step = static_cast<std::uint64_t>(seconds) / 30;
    unsigned char msg[8];
    // The step number goes in big-endian, highest byte first.
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<unsigned char>(step >> (8 * (7 - i)));
    unsigned char mac[20];
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key->data(), key->size(), msg, sizeof msg, mac) < 0) return {};
    // At most 15, so the four bytes read end at index 18 of 19.
    const int offset = mac[19] & 0x0F;
    const std::uint32_t value = ((mac[offset] & 0x7Fu) << 24) | (mac[offset + 1] << 16) | (mac[offset + 2] << 8) |
                                mac[offset + 3];
    char code[8];
    // Keeps leading zeros: 1234 becomes "001234".
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % 1'000'000));
    return code;
}

}  // namespace kestavon::testsupport

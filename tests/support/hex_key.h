/*
 * Writes a 32-byte key as hex without separators and reads it back strictly: a wrong length or a
 * character that is no hex digit gives no key. Upper-case digits are accepted when reading.
 */
#pragma once
// Keys as the test programs print and take them: 64 lower-case hex digits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestavon::testsupport {

inline std::string key_hex(const std::array<std::uint8_t, 32>& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : key) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline std::optional<std::array<std::uint8_t, 32>> key_from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (v < 0) return std::nullopt;
        // Two digits land in each byte, the first moving up by 16 when the second arrives: "a3"
        // gives 10, then 10 * 16 + 3 = 163. This needs the array to start zeroed.
        key[i / 2] = static_cast<std::uint8_t>(key[i / 2] * 16 + v);
    }
    return key;
}

}  // namespace kestavon::testsupport

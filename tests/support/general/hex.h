/*
 * Reads hex text leniently into bytes, writes bytes as spaced lower-case hex, and joins byte
 * vectors in the order given.
 */
#pragma once
// Hex text <-> bytes for test tables ("0a 02 08 01").

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/hex.h"

namespace kestavon::testsupport {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, -1 while none is pending.
    int hi = -1;
    for (char c : text) {
        const int v = rt::hex_digit_value(c);
        // A skipped character does not end a pair: "0 a" gives the one byte 0x0a. A last digit
        // without a partner is dropped, so "0a 1" also gives one byte.
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace kestavon::testsupport

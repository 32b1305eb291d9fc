#pragma once
// Runs the Python SPAKE2 library (python3-spake2, Debian's own Python) as the
// other end of an exchange, through spake2_peer.py.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include "runtime/hex.h"

namespace kestavon::security::testing {

// The output lines of one run of the reference peer. Arguments are hex or a
// side letter, so they need no quoting.
inline std::vector<std::string> run_reference_peer(const std::vector<std::string>& args) {
    std::string cmd = std::string(KESTAVON_PYTHON) + " " + KESTAVON_SPAKE2_PEER;
    for (const auto& a : args) cmd += " " + (a.empty() ? std::string("''") : a);
    std::vector<std::string> lines;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << cmd;
        return lines;
    }
    std::string line;
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(std::move(line));
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << cmd << " failed (is python3-spake2 installed?)";
    return lines;
}

struct ReferenceStart {
    std::vector<std::uint8_t> message;
    std::string state_hex;
};

inline ReferenceStart reference_start(char side, std::string_view password, std::string_view id_a,
                                      std::string_view id_b) {
    auto lines = run_reference_peer({"start", std::string(1, side), rt::hex_lower(password), rt::hex_lower(id_a), rt::hex_lower(id_b)});
    if (lines.size() < 2) return {};
    return {*rt::bytes_from_hex(lines[0]), lines[1]};
}

// The 32-byte key in hex, or "error <name>".
inline std::string reference_finish(char side, const std::string& state_hex,
                                    std::span<const std::uint8_t> peer) {
    auto lines = run_reference_peer({"finish", std::string(1, side), state_hex, rt::hex_lower(peer)});
    return lines.empty() ? std::string() : lines[0];
}

}  // namespace kestavon::security::testing

namespace kestavon::security::testing {

// The message of `side` made of the password alone, without a random part:
// the side letter and pw·M (side A) or pw·N (side B), from the Python
// library's own parameters.
inline std::vector<std::uint8_t> reference_blinding(char side, std::string_view password) {
    auto lines = run_reference_peer({"blinding", std::string(1, side), rt::hex_lower(password)});
    if (lines.empty()) return {};
    return rt::bytes_from_hex(lines[0]).value_or(std::vector<std::uint8_t>{});
}

// HMAC-SHA256(HKDF-SHA256(salt, key, info, 32), label || data) in hex,
// computed with Python's own hmac and hkdf modules.
inline std::string reference_confirm(std::string_view key_hex, std::span<const std::uint8_t> salt,
                                     std::string_view info, std::string_view label,
                                     std::span<const std::uint8_t> data) {
    auto lines =
        run_reference_peer({"confirm", std::string(key_hex), rt::hex_lower(salt), rt::hex_lower(info), rt::hex_lower(label), rt::hex_lower(data)});
    return lines.empty() ? std::string() : lines[0];
}

}  // namespace kestavon::security::testing

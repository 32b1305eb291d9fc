/*
 * Builds two special first messages of a SPAKE2 exchange, each a side byte followed by a 32-byte
 * Ed25519 point. One point depends on the password alone, with no random share added, so the same
 * side and password give the same message again. The other is the curve's neutral element. Both
 * builders pass their point to with_side, which puts the side byte in front.
 */
#include "support/crafted_spake2.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "security/hkdf.h"

namespace kestavon::testsupport {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

// The Python library's arbitrary elements for the seeds "M" and "N".
constexpr Point kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                      0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                      0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                      0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                      0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string password_only_message(char side, std::string_view password) {
    // HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes), big-endian,
    // reduced modulo the group order.
    std::uint8_t big_endian[48];
    security::hkdf_sha256({}, bytes_of(password), bytes_of("SPAKE2 pw"), big_endian);
    std::uint8_t little_endian[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    // libsodium reads scalars little-endian, so the 48 bytes are reversed into the low end of the
    // 64-byte buffer. The upper 16 bytes must stay zero, or the number would change.
    std::reverse_copy(std::begin(big_endian), std::end(big_endian), little_endian);
    std::uint8_t scalar[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(scalar, little_endian);
    Point blinded;
    // Clamping would alter the reduced scalar, hence the noclamp variant. A zero scalar gives the
    // neutral element, which libsodium reports as failure. Side 'A' takes kM, any other side kN.
    if (crypto_scalarmult_ed25519_noclamp(blinded.data(), scalar, side == 'A' ? kM.data() : kN.data()) != 0)
        throw std::runtime_error("Passwort-Skalar 0");
    return with_side(side, std::string_view(reinterpret_cast<const char*>(blinded.data()), blinded.size()));
}

std::string neutral_element_message(char side) {
    std::string point(32, '\0');
    // The neutral element is x = 0, y = 1. The encoding holds y little-endian, so byte 0 is 1 and
    // the rest are 0.
    point[0] = 1;
    return with_side(side, point);
}

std::string with_side(char side, std::string_view bytes) {
    std::string out(1, side);
    out.append(bytes);
    return out;
}

}  // namespace kestavon::testsupport

/*
 * Builds SPAKE2 wire messages by hand for either side, using HKDF and libsodium's Ed25519 group
 * operations. Both crafted messages end in with_side, which puts the side letter before the point.
 */
#include "support/security/crafted_spake2.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "security/hkdf.h"
#include "security/spake2_elements.h"

namespace kestavon::testsupport {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;

constexpr const Point& kM = security::kSpake2M;
constexpr const Point& kN = security::kSpake2N;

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
    // libsodium reads scalars with the low byte first, so big_endian[47] lands in
    // little_endian[0]. The 48 bytes fill only part of the 64-byte input, and the zeroed upper 16
    // leave the number unchanged.
    std::reverse_copy(std::begin(big_endian), std::end(big_endian), little_endian);
    std::uint8_t scalar[crypto_core_ed25519_SCALARBYTES];
    crypto_core_ed25519_scalar_reduce(scalar, little_endian);
    Point blinded;
    // Clamping would change bits of the scalar and give a different multiple. The call fails for a
    // zero scalar. A side other than 'A' takes N.
    if (crypto_scalarmult_ed25519_noclamp(blinded.data(), scalar, side == 'A' ? kM.data() : kN.data()) != 0)
        throw std::runtime_error("Passwort-Skalar 0");
    return with_side(side, std::string_view(reinterpret_cast<const char*>(blinded.data()), blinded.size()));
}

std::string neutral_element_message(char side) {
    std::string point(32, '\0');
    // y = 1 in little-endian, with the sign bit clear.
    point[0] = 1;
    return with_side(side, point);
}

std::string with_side(char side, std::string_view bytes) {
    std::string out(1, side);
    out.append(bytes);
    return out;
}

}  // namespace kestavon::testsupport

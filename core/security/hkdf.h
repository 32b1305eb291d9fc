#pragma once
// HKDF with SHA-256 (RFC 5869), built on libsodium's HMAC-SHA-256.

#include <cstdint>
#include <span>

namespace kestavon::security {

// Fills `out` (at most 255 × 32 bytes) with the key derived from `ikm`. An
// empty salt stands for 32 zero bytes, as the RFC says.
void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace kestavon::security

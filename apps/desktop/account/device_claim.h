#pragma once
// The device claim: the message a device signs with its key to prove to the
// account service that it holds that key, and the request body that carries
// the proof.
//
// Message, 49 bytes: the context label (17 ASCII bytes, so that the
// signature is good for nothing else the device key signs), the account's
// UUID (16 bytes in the order of its text), the device ID and the signing
// time in milliseconds since 1970 (each 8 bytes, least significant first).

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "identity/device_key.h"
#include "identity/public_key.h"

namespace kestavon::account {

inline constexpr std::string_view kClaimContext = "KESTAVON-CLAIM-v1";
static_assert(kClaimContext.size() == 17);

inline constexpr std::size_t kClaimMessageSize = 49;
using ClaimMessage = std::array<std::uint8_t, kClaimMessageSize>;
using Uuid = std::array<std::uint8_t, 16>;

// The platform name the claim reports.
inline constexpr std::string_view kClaimOs = "linux";

// A UUID in one of its four text forms: 32 hex digits, 8-4-4-4-12 with
// hyphens, that form in braces, or behind "urn:uuid:". Hex digits of either
// case.
std::optional<Uuid> parse_uuid(std::string_view text);

// Whole milliseconds since 1970-01-01 UTC; 0 for a time before it.
std::int64_t unix_millis(std::chrono::system_clock::time_point t);

ClaimMessage claim_message(const Uuid& account, std::uint64_t device_id, std::int64_t signed_at_ms);

struct ClaimFields {
    std::uint64_t device_id = 0;
    std::string name;
    identity::PublicKey public_key{};
    identity::Signature signature{};
    std::int64_t signed_at_ms = 0;
};

// {core_version, device_id, name, os, os_version, public_key_hex,
// signature_hex, signed_at_ms}; the keys in this (ascending) order.
nlohmann::json claim_body(const ClaimFields& fields);

}  // namespace kestavon::account

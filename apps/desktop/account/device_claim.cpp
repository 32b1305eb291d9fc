/*
 * Prepares both halves of a device claim: the fixed-layout bytes to be signed and the JSON body
 * that carries the signature. parse_uuid supplies the account bytes and unix_millis the time for
 * claim_message. The device ID and time given to claim_body must be those that were signed, or the
 * signature does not cover them.
 */
#include "account/device_claim.h"

#include <algorithm>

#include "runtime/hex.h"

namespace kestavon::account {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

// The 32 hex digits of the hyphenated 36-character form.
std::optional<std::string> strip_hyphens(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        // Refuses a hyphen missing from its place as well as one anywhere else. Other characters
        // pass here and are left to the hex conversion in parse_uuid.
        if (hyphen_place != (text[i] == '-')) return std::nullopt;
        if (!hyphen_place) digits += text[i];
    }
    return digits;
}

void put_le64(std::uint8_t* out, std::uint64_t v) {
    // Shifting gives the same bytes on every host: 0x0102 becomes 02 01 followed by six zeros.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
    std::optional<std::string> digits;
    if (text.size() == 32) {
        digits = std::string(text);
    } else if (text.size() == 36) {
        digits = strip_hyphens(text);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        digits = strip_hyphens(text.substr(1, 36));
    } else if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix)) {
        digits = strip_hyphens(text.substr(kUrnPrefix.size()));
    }
    if (!digits) return std::nullopt;
    return rt::array_from_hex<16>(*digits);
}

std::int64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The clamp also keeps claim_message's cast to unsigned from turning a negative time into a
    // huge one.
    return std::max<std::int64_t>(0, ms);
}

ClaimMessage claim_message(const Uuid& account, std::uint64_t device_id, std::int64_t signed_at_ms) {
    // The offsets follow from the field sizes: 17 + 16 = 33, 33 + 8 = 41, and 41 + 8 = 49 fills
    // the array exactly. A label of another length would shift all of them.
    ClaimMessage m{};
    std::copy(kClaimContext.begin(), kClaimContext.end(), m.begin());
    std::copy(account.begin(), account.end(), m.begin() + 17);
    put_le64(m.data() + 33, device_id);
    put_le64(m.data() + 41, static_cast<std::uint64_t>(signed_at_ms));
    return m;
}

nlohmann::json claim_body(const ClaimFields& f) {
    nlohmann::json body = nlohmann::json::object();
    body["core_version"] = "0.1.0";
    body["device_id"] = f.device_id;
    body["name"] = f.name;
    body["os"] = std::string(kClaimOs);
    body["os_version"] = "";
    body["public_key_hex"] = rt::hex_lower(std::span<const std::uint8_t>(f.public_key));
    body["signature_hex"] = rt::hex_lower(std::span<const std::uint8_t>(f.signature));
    body["signed_at_ms"] = f.signed_at_ms;
    return body;
}

}  // namespace kestavon::account

/*
 * Maps enumeration numbers to names through arrays indexed by the number, so an entry's position
 * is its meaning and must not shift. The returned views point at string literals and stay valid
 * for the whole run.
 */
#include "protocol/enum_names.h"

#include <array>

namespace kestavon::protocol {

namespace {

constexpr std::array<std::string_view, 15> kErrorCodes = {
    "Unspecified",      "ProtocolIncompatible", "DeviceOffline", "DeviceUnknown",
    "AuthRequired",     "AuthFailed",           "AuthLocked",    "PermissionDenied",
    "RelayUnavailable", "RateLimited",          "Timeout",       "Internal",
    "RejectedByUser",   "SessionExpired",       "NotSupported",
};
constexpr std::array<std::string_view, 6> kActionKinds = {
    "Unspecified", "Screenshot", "Lock", "Restart", "Shutdown", "RequestKeyframe",
};
constexpr std::array<std::string_view, 5> kPathKinds = {
    "Unspecified", "Lan", "Direct", "P2p", "Relay",
};

template <std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& table, std::int32_t n) {
    // Entry 0 is the fallback, so each table has to begin with Unspecified. For the 15 error
    // codes, 14 is the last valid index and 15 falls back.
    if (n < 0 || static_cast<std::size_t>(n) >= N) return table[0];
    return table[static_cast<std::size_t>(n)];
}

}  // namespace

std::string_view error_code_name(std::int32_t code) {
    return name_in(kErrorCodes, code);
}
std::string_view action_kind_name(std::int32_t action) {
    return name_in(kActionKinds, action);
}
std::string_view path_kind_name(std::int32_t path) {
    return name_in(kPathKinds, path);
}

std::int32_t normalized_error_code(std::int32_t code) {
    // The bound follows the table's size, so adding a name also widens the accepted range.
    return (code < 0 || code >= static_cast<std::int32_t>(kErrorCodes.size())) ? 0 : code;
}

}  // namespace kestavon::protocol

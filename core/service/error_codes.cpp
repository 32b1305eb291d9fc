#include "service/error_codes.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kestavon::core {
namespace {

using NetKind = net::NetError::Kind;

// Every connectivity error kind and its code.
constexpr std::array<std::pair<NetKind, std::string_view>, 14> kNetworkCodes{{
    {NetKind::Socket, "network"},
    {NetKind::Tls, "network"},
    {NetKind::QuicConfig, "network"},
    {NetKind::Connect, "network"},
    {NetKind::ConnectionLost, "network"},
    {NetKind::NoDeviceCertificate, "network"},
    {NetKind::StreamClosed, "network"},
    {NetKind::Stream, "network"},
    {NetKind::Frame, "network"},
    {NetKind::Timeout, "timeout"},
    {NetKind::RelayRejected, "network"},
    {NetKind::Rendezvous, "network"},
    {NetKind::NoPath, "no_path"},
    // Not "timeout": the page shows a network error's own text, and this one
    // names what could not be reached.
    {NetKind::Unreachable, "network"},
}};

// A refusal the rendezvous server reported, by its error code; the text it
// comes with is the server's to choose, so it decides nothing.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 2> kRendezvousCodes{{
    {2, "device_offline"},  // DeviceOffline
    {3, "device_unknown"},  // DeviceUnknown
}};

std::string_view network_code(const net::NetError& error) {
    if (const auto server_code = error.server_code()) {
        for (const auto& [code, ui_code] : kRendezvousCodes) {
            if (code == *server_code) return ui_code;
        }
    }
    for (const auto& [kind, code] : kNetworkCodes) {
        if (kind == error.kind()) return code;
    }
    return "network";
}

using SessionKind = session::SessionError::Kind;

constexpr std::array<std::pair<SessionKind, std::string_view>, 9> kSessionCodes{{
    {SessionKind::Network, "network"},
    {SessionKind::Protocol, "session"},
    {SessionKind::Rejected, "auth_failed"},  // unless its code is one of kRefusalCodes
    {SessionKind::TimedOut, "timeout"},
    {SessionKind::PakeFailed, "auth_failed"},
    {SessionKind::CaptureFailed, "session"},
    {SessionKind::VideoFailed, "session"},
    {SessionKind::InputFailed, "session"},
    {SessionKind::Ended, "session"},
}};

// Refusals by their protocol error code. Internal (11) is what the
// controlled device answers when it approved the session but could not
// capture its screen: its text says so, not a password problem. RateLimited
// (9) is what it answers when too many requests for approval are open: the
// owner did not decline, and asking again later may well get through.
constexpr std::array<std::pair<std::int32_t, std::string_view>, 5> kRefusalCodes{{
    {6, "auth_locked"},        // AuthLocked
    {9, "rate_limited"},       // RateLimited
    {11, "session"},           // Internal
    {12, "rejected_by_user"},  // RejectedByUser
    {14, "not_supported"},     // NotSupported
}};

std::string_view session_code(const session::SessionError& error) {
    if (error.is(SessionKind::Rejected)) {
        for (const auto& [code, ui_code] : kRefusalCodes) {
            if (code == error.code()) return ui_code;
        }
    }
    for (const auto& [kind, code] : kSessionCodes) {
        if (kind == error.kind()) return code;
    }
    return "session";
}

}  // namespace

UiError error_code_from_network(const net::NetError& error) {
    return UiError{std::string(network_code(error)), error.message()};
}

UiError error_code_from_keystore(const identity::IdentityError& error) {
    return UiError{"identity", error.message()};
}

UiError error_code_from_session(const session::SessionError& error) {
    return UiError{std::string(session_code(error)), error.message()};
}

}  // namespace kestavon::core

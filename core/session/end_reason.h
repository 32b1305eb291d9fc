#pragma once
// Why a session ended.

#include <cstdint>
#include <string_view>

namespace kestavon::session {

enum class EndReason : std::uint8_t {
    LocalRequest,
    PeerRequest,
    AuthFailed,
    Timeout,
    ProtocolIncompatible,
    NetworkLost,
    Error,
};

// The text form of logs and of SessionError::Ended: the variant's name,
// "LocalRequest", "PeerRequest", ...
std::string_view name(EndReason reason);
// The JSON form: "local_request", "peer_request", ...
std::string_view json_name(EndReason reason);

}  // namespace kestavon::session

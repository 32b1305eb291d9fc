/*
 * Turns a session's end reason into fixed text through two parallel switches, one for logs and one
 * for JSON, so a new enumerator needs a case in both. The views point at string literals and stay
 * valid for the whole program.
 */
#include "session/end_reason.h"

namespace kestavon::session {

std::string_view name(EndReason reason) {
    switch (reason) {
        case EndReason::LocalRequest: return "LocalRequest";
        case EndReason::PeerRequest: return "PeerRequest";
        case EndReason::AuthFailed: return "AuthFailed";
        case EndReason::Timeout: return "Timeout";
        case EndReason::ProtocolIncompatible: return "ProtocolIncompatible";
        case EndReason::NetworkLost: return "NetworkLost";
        case EndReason::Error: return "Error";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "Error";
}

std::string_view json_name(EndReason reason) {
    switch (reason) {
        case EndReason::LocalRequest: return "local_request";
        case EndReason::PeerRequest: return "peer_request";
        case EndReason::AuthFailed: return "auth_failed";
        case EndReason::Timeout: return "timeout";
        case EndReason::ProtocolIncompatible: return "protocol_incompatible";
        case EndReason::NetworkLost: return "network_lost";
        case EndReason::Error: return "error";
    }
    return "error";
}

}  // namespace kestavon::session

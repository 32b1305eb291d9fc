/*
 * Reads a session failure back out of its variant payload and turns it into German text or an end
 * reason. The accessors probe for the payload type they want and yield a neutral default when
 * another is held. message() instead dereferences the pointer that belongs to kind_, which relies
 * on the class's own factories pairing each kind with its payload type.
 */
#include "session/session_error.h"

#include <fmt/format.h>

#include "protocol/enum_names.h"

namespace kestavon::session {

namespace {
// text() returns a reference, so its fallback has to outlive the call.
const std::string kNoText;
}

SessionError SessionError::rejected(std::int32_t code, std::string detail) {
    // Normalized before it is stored, so code() and the name shown by message() work on the
    // bounded value.
    return {Kind::Rejected, Refusal{protocol::normalized_error_code(code), std::move(detail)}};
}

const std::string& SessionError::text() const {
    if (const auto* s = std::get_if<std::string>(&payload_)) return *s;
    if (const auto* r = std::get_if<Refusal>(&payload_)) return r->detail;
    return kNoText;
}

std::int32_t SessionError::code() const {
    const auto* r = std::get_if<Refusal>(&payload_);
    // A refusal can carry 0 as well, so only the kind tells the two apart.
    return r ? r->code : 0;
}

EndReason SessionError::end_reason() const {
    // A network failure gives Error here but NetworkLost from end_reason_of(), which takes the
    // kind into account.
    const auto* r = std::get_if<EndReason>(&payload_);
    return r ? *r : EndReason::Error;
}

std::string SessionError::message() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("Netzwerk: {}", net_error()->message());
        case Kind::Protocol: return fmt::format("Protokollfehler: {}", text());
        case Kind::Rejected:
            return fmt::format("Zugriff abgelehnt ({}): {}", protocol::error_code_name(code()), text());
        case Kind::TimedOut: return fmt::format("Zeitüberschreitung: {}", text());
        case Kind::PakeFailed: return "Passwortnachweis fehlgeschlagen";
        case Kind::CaptureFailed: return fmt::format("Bildschirmaufnahme: {}", capture_error()->message());
        case Kind::VideoFailed: return fmt::format("Video: {}", video_error()->message());
        case Kind::InputFailed: return fmt::format("Eingabe: {}", input_error()->message());
        case Kind::Ended: return fmt::format("Session beendet: {}", name(end_reason()));
    }
    return {};
}

EndReason end_reason_of(const SessionError& error) {
    switch (error.kind()) {
        case SessionError::Kind::Network: return EndReason::NetworkLost;
        case SessionError::Kind::Protocol:
        case SessionError::Kind::CaptureFailed:
        case SessionError::Kind::VideoFailed:
        case SessionError::Kind::InputFailed: return EndReason::Error;
        case SessionError::Kind::Rejected:
        case SessionError::Kind::PakeFailed: return EndReason::AuthFailed;
        case SessionError::Kind::TimedOut: return EndReason::Timeout;
        case SessionError::Kind::Ended: return error.end_reason();
    }
    // Reached only by a value outside the enum; having no default label lets compilers warn about
    // an unhandled Kind.
    return EndReason::Error;
}

}  // namespace kestavon::session

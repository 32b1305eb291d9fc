#pragma once
// How a session operation failed, each kind with its German text, and the
// end reason a failure gives a session.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "net/base/net_error.h"
#include "remote/capture_error.h"
#include "remote/input_error.h"
#include "session/end_reason.h"
#include "video/video_error.h"

namespace kestavon::session {

class SessionError {
public:
    enum class Kind : std::uint8_t {
        Network,        // "Netzwerk: {}" (also framing errors)
        Protocol,       // "Protokollfehler: {}"
        Rejected,       // "Zugriff abgelehnt ({code name}): {detail}"
        TimedOut,       // "Zeitüberschreitung: {step label}"
        PakeFailed,     // "Passwortnachweis fehlgeschlagen"
        CaptureFailed,  // "Bildschirmaufnahme: {}"
        VideoFailed,    // "Video: {}"
        InputFailed,    // "Eingabe: {}"
        Ended,          // "Session beendet: {reason's name}"
    };

    static SessionError network(net::NetError e) { return {Kind::Network, std::move(e)}; }
    static SessionError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    // `code` as received; a value outside 0 to 14 is kept as 0 (Unspecified).
    static SessionError rejected(std::int32_t code, std::string detail);
    // `step` is the fixed label of the step that timed out ("HelloAck", ...).
    static SessionError timed_out(std::string_view step) { return {Kind::TimedOut, std::string(step)}; }
    static SessionError pake_failed() { return {Kind::PakeFailed, std::monostate{}}; }
    static SessionError capture_failed(remote::CaptureError e) { return {Kind::CaptureFailed, std::move(e)}; }
    static SessionError video_failed(video::VideoError e) { return {Kind::VideoFailed, std::move(e)}; }
    static SessionError input_failed(remote::InputError e) { return {Kind::InputFailed, std::move(e)}; }
    static SessionError ended(EndReason reason) { return {Kind::Ended, reason}; }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // Network
    const net::NetError* net_error() const { return std::get_if<net::NetError>(&payload_); }
    // Protocol: the text; TimedOut: the step label; Rejected: the detail.
    const std::string& text() const;
    // Rejected: the protocol error code, 0 to 14.
    std::int32_t code() const;
    const remote::CaptureError* capture_error() const { return std::get_if<remote::CaptureError>(&payload_); }
    const video::VideoError* video_error() const { return std::get_if<video::VideoError>(&payload_); }
    const remote::InputError* input_error() const { return std::get_if<remote::InputError>(&payload_); }
    // Ended: the reason it carries.
    EndReason end_reason() const;

    // The German display text.
    std::string message() const;

private:
    struct Refusal {
        std::int32_t code;
        std::string detail;
    };
    using Payload = std::variant<std::monostate, net::NetError, std::string, Refusal, remote::CaptureError,
                                 video::VideoError, remote::InputError, EndReason>;
    SessionError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

    Kind kind_;
    Payload payload_;
};

// The end reason of a session that failed with `error`: Network → NetworkLost;
// Protocol, CaptureFailed, VideoFailed, InputFailed → Error; Rejected and
// PakeFailed → AuthFailed; TimedOut → Timeout; Ended → the reason it carries.
EndReason end_reason_of(const SessionError& error);

}  // namespace kestavon::session

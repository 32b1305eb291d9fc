#pragma once
// The controlled side's opening of a session: it takes the control stream
// the controller opens, checks the protocol version, offers its methods,
// refuses a locked-out peer before any proof, verifies the access password
// with SPAKE2 and key confirmation (checking the lock again in the step that
// records the outcome, and counting an exchange that took our reply but
// brought no confirmation as a failure) or asks the owner, and grants the session
// with the monitors and a resume token. Never retries: every refusal and
// failure ends the opening with its error, and the caller closes the
// connection.
//
// Every wait for the controller is bounded: the control stream, the Hello,
// the first AuthProof and the confirmation each by its own limit.

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "net/framing/framed.h"
#include "net/connect/peer_connection.h"
#include "protocol/messages.h"
#include "remote/screen_capturer.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "session/session_context.h"
#include "session/session_error.h"
#include "session/session_event.h"

namespace kestavon::session {

// Labels of the steps that wait for the controller ("Zeitüberschreitung: {}").
inline constexpr const char* STEP_CONTROL_STREAM = "kein Control-Stream";
inline constexpr const char* STEP_HELLO = "Hello";
inline constexpr const char* STEP_AUTH_PROOF = "AuthProof";
inline constexpr const char* STEP_PAKE_CONFIRMATION = "PAKE-Bestätigung";

// What the running phase takes over once Granted has been sent.
struct GrantedSession {
    net::FramedStream control;
    protocol::Permissions permissions;
    std::unique_ptr<remote::ScreenCapturer> capturer;
    std::vector<remote::MonitorInfo> monitors;
};

// Emits State Authenticating first and, once Granted is written, State
// Active with the connection's path. Failures by the table of refusals:
// what the controller is told differs from the local error.
asio::awaitable<rt::Result<GrantedSession, SessionError>> open_controlled_session(
    const net::PeerConnection& connection, const SessionContext& context, rt::Sender<SessionEvent>& events);

}  // namespace kestavon::session

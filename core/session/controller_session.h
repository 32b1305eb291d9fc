#pragma once
// The controller's half of opening a session, on a connection whose peer key
// the connection layer has already checked: Hello, the version check, the
// password proof (SPAKE2 side A with key confirmation, bound to both nonces
// and both certificate keys) or the owner's approval, Granted. On success it
// has started the session loop and the video reception, which outlive it,
// and returns the handle to them.
//
// Events: State(Authenticating); WaitingApproval after the approval request
// was written; State(Active {path}). A failed opening sends nothing more to
// the peer and no Closed event: the caller reports it.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "identity/public_key.h"
#include "net/connect/peer_connection.h"
#include "protocol/messages.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "session/controller_handle.h"
#include "session/session_error.h"
#include "session/session_event.h"
#include "session/timings.h"

namespace kestavon::session {

// `own_key`: this device's certificate key, which the password proof binds
// beside the peer's. `device`: this device's description, sent in Hello as
// it is. `password`: present selects the password proof (its bytes are
// wiped once used), absent the approval request. `events`: the session's
// event channel, created by the caller.
asio::awaitable<rt::Result<ControllerHandle, SessionError>> open_controller_session(
    net::PeerConnection connection, identity::PublicKey own_key, protocol::DeviceInfo device,
    std::optional<std::string> password, rt::Sender<SessionEvent> events, Timings timings);

// True when the HelloAck's methods include the password proof (2).
bool accepts_password(const google::protobuf::RepeatedField<std::int32_t>& methods);

// The Granted record of an AuthResult granted; Rejected for an AuthResult
// error or a Bye; Protocol "Freigabe erwartet" for anything else.
rt::Result<protocol::Granted, SessionError> expect_granted(protocol::ControlMessage message);

}  // namespace kestavon::session

#pragma once
// What both routes of an outgoing connect share once they hold a connection:
// the controller's half of the session opening with this device's own
// description, and the keys of peers that a trusted source vouched for.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "net/connect/peer_connection.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "service/core.h"
#include "service/known_peer_keys.h"
#include "service/ui_error.h"
#include "session/controller_handle.h"
#include "session/session_event.h"
#include "session/session_state.h"

namespace kestavon::core {

// Sends State(state) on the session's channel, waiting for room.
asio::awaitable<void> emit_state(rt::Sender<session::SessionEvent>& events, session::SessionState state);

// Runs the controller's opening on the connection; its SessionError comes
// back by the session mapping.
asio::awaitable<rt::Result<session::ControllerHandle, UiError>> open_session(
    Core core, net::PeerConnection connection, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events);

// Remembers `key` as the key of device `id`: a rendezvous offer vouches for
// it, or a session that opened (the peer proved the password, or its owner
// let this device in). A store that cannot keep it is only logged.
void remember_vouched_key(const Core& core, std::uint64_t id, const identity::PublicKey& key,
                          KeySource source);

}  // namespace kestavon::core

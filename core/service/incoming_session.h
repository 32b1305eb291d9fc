#pragma once
// Running one incoming session that is already in the registry: the
// controlled side of the session, then its Closed event with the end reason,
// the graceful close of its connection, and the removal of its entry.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "net/connect/peer_connection.h"
#include "protocol/messages.h"
#include "runtime/channel.h"
#include "service/core.h"
#include "session/call_signal.h"
#include "session/session_error.h"
#include "session/session_event.h"
#include "session/session_stop.h"

namespace kestavon::core {

struct IncomingSession {
    std::uint64_t id = 0;
    net::PeerConnection connection;
    // The peer as the rendezvous server described it, when the connection
    // answers an offer.
    std::optional<protocol::DeviceInfo> vouched_peer;
    rt::Sender<session::SessionEvent> events;
    rt::Receiver<session::CallSignal> call_signals;
    // Shared with the registry entry, whose disconnect requests it.
    session::SessionStop stop;
};

// Takes what the session is given at this moment (a copy of the access
// password, the access handler now installed, the backend, the lockout table)
// and spawns its task; does not wait for it.
asio::awaitable<void> spawn_incoming_session(Core core, IncomingSession session);

// The end of an incoming session as its Closed event reports it: PeerRequest
// with an empty detail for the controller's Bye, else the error's end reason
// and its text.
session::event::Closed closed_event_of(const rt::Result<void, session::SessionError>& result);

}  // namespace kestavon::core

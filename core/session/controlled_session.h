#pragma once
// The controlled side of one session, from the controller's first message to
// the end: the opening (controlled_setup.h), then the running phase, in
// which the streaming task sends the screen and this task applies what the
// controller sends within the permissions granted, carries call signals both
// ways and statistics to the controller.

#include <asio/awaitable.hpp>

#include "net/connect/peer_connection.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "session/call_signal.h"
#include "session/session_context.h"
#include "session/session_error.h"
#include "session/session_event.h"

namespace kestavon::session {

// Success when the controller ended the session with Bye. Ended
// LocalRequest when the call-signal channel closed (the local user
// disconnected or the core shuts down; the controller is told Bye first),
// and also when context.stop is requested: the stop abandons the session
// wherever it waits (the opening, the owner's decision, a write to a peer
// that reads nothing) and ends it within bye_wait twice.
// Otherwise the error that ended it: a refusal or failure of the opening, a
// broken control stream, the streaming task's own error, Ended Error when
// the streaming task stopped on its own, Protocol "Streaming-Task: …" when it
// failed abnormally. The caller reports Closed and closes the connection.
asio::awaitable<rt::Result<void, SessionError>> run_controlled_session(net::PeerConnection connection,
                                                                       SessionContext context,
                                                                       rt::Sender<SessionEvent> events,
                                                                       rt::Receiver<CallSignal> call_signals);

}  // namespace kestavon::session

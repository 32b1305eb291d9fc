#pragma once
// The task that carries a controller session once access was granted: it
// turns commands into control messages, pings every ping_interval, reports
// the peer's statistics and call signals as events, and ends on Disconnect
// (or a closed command channel), the out-of-band stop, the peer's Bye or end
// of stream, the peer's Error, or a failed read or write. At the end it
// reports Closed {reason, detail} and closes the connection gracefully
// ("session end"), which also ends the video reception.
//
// Each pass takes the first of: the next command, the next Ping tick, the
// next control message, trying them in an order that starts at a source
// drawn at random, so none can starve the others; each source keeps one wait
// across passes (session/first_ready.h). Ticks are due every ping_interval
// from the start (the first at once) on timings.clock; ticks missed while the
// loop was held up follow each other without waiting.
//
// The peer is bounded (session/peer_inflow.h): its Stats are reported at
// most once per stats_interval (the newest wins), its call signals within
// budgets of signals and bytes per second (the rest dropped, logged once),
// and a peer past peer_messages_per_second ends the session with a protocol
// error ("Gegenstelle sendet zu viele Steuernachrichten ...").

#include <asio/awaitable.hpp>

#include "net/framing/framed.h"
#include "net/connect/peer_connection.h"
#include "runtime/channel.h"
#include "session/session_command.h"
#include "session/session_event.h"
#include "session/session_stop.h"
#include "session/timings.h"

namespace kestavon::session {

asio::awaitable<void> run_controller_session(net::FramedStream control, net::PeerConnection connection,
                                             rt::Receiver<SessionCommand> commands,
                                             rt::Sender<SessionEvent> events, SessionStop stop,
                                             Timings timings);

// The control message written for a command (Disconnect: Bye {0, ""}).
protocol::ControlMessage control_message_for(const SessionCommand& command);

}  // namespace kestavon::session

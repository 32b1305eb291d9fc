#pragma once
// The running phase of a controlled session: one loop over four sources —
// the local user's call signals, the controller's messages, the streaming
// task's statistics and the end of the streaming task — each pass starting at
// a source drawn at random, so no busy source starves the others.

#include <asio/awaitable.hpp>

#include <memory>

#include "net/framing/framed.h"
#include "protocol/messages.h"
#include "remote/input_injector.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "runtime/watch.h"
#include "session/call_signal.h"
#include "session/session_error.h"
#include "session/session_event.h"
#include "session/stream_command.h"
#include "session/timings.h"

namespace kestavon::session {

// The step label of a control write that ran into timings.control_write
// ("Zeitüberschreitung: Steuerkanal nimmt nichts an").
inline constexpr const char* STEP_CONTROL_WRITE = "Steuerkanal nimmt nichts an";

using StreamingHandle = rt::TaskHandle<rt::Result<void, SessionError>>;

// Everything the loop owns; releasing it closes the command channel, which
// stops a streaming task still running.
struct RunningSession {
    net::FramedStream control;
    protocol::Permissions permissions;
    std::unique_ptr<remote::InputInjector> injector;  // present exactly when input is allowed
    rt::Sender<StreamCommand> commands;
    rt::Receiver<protocol::Stats> stats;
    rt::WatchReceiver<remote::FramePlacement> placement;
    StreamingHandle streaming;
};

// Until the session ends; the result is run_controlled_session's. After the
// controller's Bye, the closing of the call-signal channel, a failed read or
// the end of the streaming task it stops the task (Stop, then at most
// timings.streaming_stop for it to finish); after a failed Pong or call
// signal write it returns at once. Every write is bounded: the closing Bye
// by timings.bye_wait, the others by timings.control_write (a Pong or call
// signal that cannot be written within it ends the session as TimedOut).
asio::awaitable<rt::Result<void, SessionError>> run_controlled_loop(RunningSession& session,
                                                                    rt::Receiver<CallSignal>& call_signals,
                                                                    rt::Sender<SessionEvent>& events,
                                                                    const Timings& timings);

}  // namespace kestavon::session

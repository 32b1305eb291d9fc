#include "service/incoming_session.h"

#include <optional>
#include <string>
#include <utility>

#include "runtime/logging.h"
#include "runtime/task.h"
#include "service/core_state.h"
#include "service/incoming.h"
#include "service/log_target.h"
#include "session/controlled_session.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::core {
namespace {

using session::SessionEvent;

// An end nobody needs to look into: the controller said goodbye, the owner
// ended it here, or the controller closed the connection without an error
// (its application close code 0), which the session may have met as any of
// its reads or writes failing.
bool orderly_end(const rt::Result<void, session::SessionError>& result,
                 const std::optional<net::ConnectionError>& closed) {
    if (result) return true;
    const session::SessionError& e = result.error();
    if (e.is(session::SessionError::Kind::Ended)) {
        const auto reason = e.end_reason();
        return reason == session::EndReason::LocalRequest || reason == session::EndReason::PeerRequest;
    }
    return e.is(session::SessionError::Kind::Network) && closed &&
           closed->kind == net::ConnectionError::Kind::ApplicationClosed && closed->code == 0;
}

asio::awaitable<void> run_incoming_session(Core core, IncomingSession s, session::SessionContext context) {
    auto handle = s.connection.connection;
    auto result = co_await session::run_controlled_session(std::move(s.connection), std::move(context), s.events,
                                                           std::move(s.call_signals));

    // Out of the list before Closed goes out: pages refresh their list on
    // that event, and nothing would tell them again if it still showed there.
    // disconnect_session may have taken it out already.
    (void)co_await core->sessions.remove(s.id);
    SessionEvent closed = closed_event_of(result);
    co_await session::emit_session_event(s.events, std::move(closed));
    // Before this side closes it: how the peer left, if it has.
    const std::optional<net::ConnectionError> why_closed = handle->close_reason();
    co_await net::close_gracefully(handle, std::string(kCloseSessionEnd));
    handle.reset();
    {
        // The last sender: the forwarder ends after passing Closed on.
        auto released = std::move(s.events);
    }
    // One line for every end; the error only where there was one.
    if (orderly_end(result, why_closed)) {
        rt::logger(kCoreLog)->info("eingehende Session beendet session={}", s.id);
    } else {
        rt::logger(kCoreLog)->info("eingehende Session beendet session={} error={}", s.id,
                                   result.error().message());
    }
}

}  // namespace

session::event::Closed closed_event_of(const rt::Result<void, session::SessionError>& result) {
    if (result) return {session::EndReason::PeerRequest, ""};
    return {session::end_reason_of(result.error()), result.error().message()};
}

asio::awaitable<void> spawn_incoming_session(Core core, IncomingSession s) {
    session::SessionContext context = co_await core.incoming_session_context(s.vouched_peer, s.stop);
    rt::spawn(
        core->executor,
        [core, s = std::move(s), context = std::move(context)]() mutable {
            return run_incoming_session(core, std::move(s), std::move(context));
        },
        "incoming_session");
}

}  // namespace kestavon::core

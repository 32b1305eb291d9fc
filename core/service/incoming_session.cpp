#include "service/incoming_session.h"

#include <string>
#include <utility>

#include "runtime/logging.h"
#include "runtime/task.h"
#include "service/incoming.h"
#include "service/log_target.h"

// g++ 12 inlines asio's coroutine-frame allocator here and then takes the
// frame's own operator delete for a mismatch with the aligned_alloc inside
// its operator new: a false alarm about asio's pairing, not ours.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 14
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestavon::core {
namespace {

using session::SessionEvent;

// The controlled side of a session comes with the session library's
// controlled end; until then an incoming session ends at once.
asio::awaitable<void> run_incoming_session(Core core, IncomingSession s) {
    auto handle = s.connection.connection;
    s.connection = {};
    { auto signals = std::move(s.call_signals); }
    rt::Result<void, session::SessionError> result = rt::err(session::SessionError::ended(session::EndReason::Error));

    SessionEvent closed = closed_event_of(result);
    co_await session::emit_session_event(s.events, std::move(closed));
    co_await net::close_gracefully(handle, std::string(kCloseSessionEnd));
    handle.reset();
    {
        // The last sender: the forwarder ends after passing Closed on.
        auto released = std::move(s.events);
    }
    if (!result) {
        rt::logger(kCoreLog)->info("eingehende Session beendet session={} error={}", s.id,
                                   result.error().message());
    }
    // disconnect_session may have taken it out already.
    (void)co_await core->sessions.remove(s.id);
}

}  // namespace

session::event::Closed closed_event_of(const rt::Result<void, session::SessionError>& result) {
    if (result) return {session::EndReason::PeerRequest, ""};
    return {session::end_reason_of(result.error()), result.error().message()};
}

asio::awaitable<void> spawn_incoming_session(Core core, IncomingSession s) {
    CoreInner& inner = core.inner();
    rt::spawn(
        inner.executor, [core, s = std::move(s)]() mutable { return run_incoming_session(core, std::move(s)); },
        "incoming_session");
    co_return;
}

}  // namespace kestavon::core

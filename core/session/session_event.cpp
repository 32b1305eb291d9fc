#include "session/session_event.h"

namespace kestavon::session {

asio::awaitable<void> emit_session_event(rt::Sender<SessionEvent>& events, SessionEvent event) {
    // A gone receiver (Closed) is no failure of the session.
    (void)co_await events.send(std::move(event));
}

}  // namespace kestavon::session

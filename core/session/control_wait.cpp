/*
 * Reads one message under a deadline and folds two layers of failure into SessionError: the outer
 * result tells whether time ran out, the inner one whether the read itself failed.
 */
#include "session/control_wait.h"

#include "runtime/timeout.h"

namespace kestavon::session {

asio::awaitable<rt::Result<protocol::ControlMessage, SessionError>> recv_control_timeout(
    net::FramedReceiver& stream, std::string_view label, std::chrono::milliseconds limit,
    const rt::Clock& clock) {
    auto got = co_await rt::with_timeout(clock, limit, net::read_control_message(stream));
    if (!got.ok()) co_return rt::err(SessionError::timed_out(label));
    auto& read = *got;
    if (!read.ok()) co_return rt::err(SessionError::network(std::move(read).error()));
    co_return std::move(*read);
}

}  // namespace kestavon::session

#pragma once
// Waiting for the peer's next control message with a time limit, as both
// ends of a session do at every step of their opening.

#include <asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "net/framing/framed.h"
#include "protocol/messages.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "session/session_error.h"

namespace kestavon::session {

// The next control message on `stream`; TimedOut with `label` (a fixed text
// of the caller's) when `limit` passes without a whole message; Network with
// the read's error otherwise, the peer finishing the stream included. The
// limit runs on `clock`. A message that is complete when the limit passes is
// still delivered, and an abandoned wait loses no bytes (they stay in the
// stream's buffer).
asio::awaitable<rt::Result<protocol::ControlMessage, SessionError>> recv_control_timeout(
    net::FramedReceiver& stream, std::string_view label, std::chrono::milliseconds limit,
    const rt::Clock& clock);

}  // namespace kestavon::session

#pragma once
// What a session reports on its event channel, and the one way to put an
// event there.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>

#include "runtime/channel.h"
#include "session/call_signal.h"
#include "session/end_reason.h"
#include "session/session_state.h"

namespace kestavon::session {

namespace event {
struct State {
    SessionState state;
    friend bool operator==(const State&, const State&) = default;
};
struct WaitingApproval {
    friend bool operator==(const WaitingApproval&, const WaitingApproval&) = default;
};
struct Stats {
    std::uint32_t rtt_ms = 0;
    float fps = 0;
    std::uint32_t kbps = 0;
    float loss_percent = 0;
    std::string encoder;
    friend bool operator==(const Stats&, const Stats&) = default;
};
struct Closed {
    EndReason reason = EndReason::Error;
    std::string detail;  // always present, may be empty
    friend bool operator==(const Closed&, const Closed&) = default;
};
struct CallSignal {
    session::CallSignal signal;
    friend bool operator==(const CallSignal&, const CallSignal&) = default;
};
}  // namespace event

using SessionEvent =
    std::variant<event::State, event::WaitingApproval, event::Stats, event::Closed, event::CallSignal>;

// Sends `event`, waiting while the channel is full. An event whose receiver
// is gone is dropped; this never fails. Cancellation while waiting throws
// operation_aborted as every wait does.
//
// g++ 12: build the event in a named local and std::move it in; a braced
// temporary in the co_await statement (`emit_session_event(tx,
// event::Closed{...})`) is destroyed twice.
asio::awaitable<void> emit_session_event(rt::Sender<SessionEvent>& events, SessionEvent event);

}  // namespace kestavon::session

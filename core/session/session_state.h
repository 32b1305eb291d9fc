#pragma once
// The state of a session as the user interface shows it.

#include <variant>

#include "session/connection_path.h"
#include "session/end_reason.h"

namespace kestavon::session {

namespace state {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Resolving {
    friend bool operator==(const Resolving&, const Resolving&) = default;
};
struct Punching {
    friend bool operator==(const Punching&, const Punching&) = default;
};
struct Relaying {
    friend bool operator==(const Relaying&, const Relaying&) = default;
};
struct Authenticating {
    friend bool operator==(const Authenticating&, const Authenticating&) = default;
};
struct Active {
    ConnectionPath path = ConnectionPath::Direct;
    friend bool operator==(const Active&, const Active&) = default;
};
struct Reconnecting {
    friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
// Part of the vocabulary the user interface understands; the end of a
// session is reported by the event Closed instead.
struct Closed {
    EndReason reason = EndReason::Error;
    friend bool operator==(const Closed&, const Closed&) = default;
};
}  // namespace state

using SessionState = std::variant<state::Idle, state::Resolving, state::Punching, state::Relaying,
                                  state::Authenticating, state::Active, state::Reconnecting, state::Closed>;

}  // namespace kestavon::session

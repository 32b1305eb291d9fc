#pragma once
// What the core tells its surroundings: one broadcast of CoreEvent values
// that keeps the last 256. Publishers never wait for readers; a reader that
// falls behind loses the oldest events and is told how many. The JSON forms
// of these events are the desktop shell's; a session's own event keeps the
// session vocabulary's form.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "service/session_summary.h"
#include "service/ui_error.h"
#include "session/session_event.h"

namespace kestavon::core {

namespace event {
// The core has started: the ID it holds (none before registration) and the
// fingerprint text of its key.
struct Started {
    std::optional<std::uint64_t> device_id;
    std::string fingerprint;
    friend bool operator==(const Started&, const Started&) = default;
};
// The server assigned this ID and it has been stored.
struct Registered {
    std::uint64_t device_id = 0;
    friend bool operator==(const Registered&, const Registered&) = default;
};
// Online with the server-reflexive address as the server reported it, or
// offline with the reason.
struct Rendezvous {
    bool online = false;
    std::optional<std::string> reflexive_addr;
    std::optional<std::string> detail;
    friend bool operator==(const Rendezvous&, const Rendezvous&) = default;
};
// One event of one session, tagged with the session and its peer.
struct Session {
    std::uint64_t id = 0;
    SessionRole role = SessionRole::Controller;
    std::string peer_name;
    std::optional<std::uint64_t> peer_id;
    session::SessionEvent event;
    friend bool operator==(const Session&, const Session&) = default;
};
// Belongs to the vocabulary the shell presents; the core publishes none.
struct Error {
    UiError error;
    friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace event

using CoreEvent = std::variant<event::Started, event::Registered, event::Rendezvous, event::Session, event::Error>;

inline constexpr std::size_t kCoreEventCapacity = 256;
// Each session's event channel.
inline constexpr std::size_t kSessionEventCapacity = 32;

using CoreEventSender = rt::BroadcastSender<CoreEvent>;
using CoreEventReceiver = rt::BroadcastReceiver<CoreEvent>;

// Republishes every event of one session as CoreEvent::Session, in the order
// the session emitted them, until every sender of the session's channel is
// gone; then ends without publishing anything more. Never waits for the
// broadcast's readers. Run it as a task of its own.
asio::awaitable<void> forward_events(std::uint64_t id, SessionRole role, std::string peer_name,
                                     std::optional<std::uint64_t> peer_id,
                                     rt::Receiver<session::SessionEvent> session_events, CoreEventSender events);

// The same, telling `seen` of every event before it is published.
asio::awaitable<void> forward_events_observed(std::uint64_t id, SessionRole role, std::string peer_name,
                                              std::optional<std::uint64_t> peer_id,
                                              rt::Receiver<session::SessionEvent> session_events,
                                              CoreEventSender events,
                                              std::function<void(const session::SessionEvent&)> seen);

}  // namespace kestavon::core

#pragma once
// The rendezvous route of an outgoing connect: the server's offer names the
// peer's key, its LAN and server-reflexive addresses, the instant to punch
// at and maybe a relay. At that instant every address is dialled at once;
// when nothing answers in time and the offer has a relay, the peer is
// dialled through it. The peer's own dials towards this device (its punch
// responder) arrive meanwhile and are closed as probes while its key is in
// the core's probe keys.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/messages.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "service/core.h"
#include "service/session_summary.h"
#include "service/ui_error.h"
#include "session/controller_handle.h"
#include "session/session_event.h"

namespace kestavon::core {

// Both steps below, one after the other.
asio::awaitable<rt::Result<session::ControllerHandle, UiError>> connect_via_rendezvous(
    Core core, std::uint64_t target, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events, SessionSummary& summary);

// The server's offer for `target`, its key remembered as vouched for by the
// server. Failures: the network mapping of the request's error ("network",
// "device_offline", "device_unknown", "timeout"); "rendezvous" "Angebot ohne
// Schlüssel".
asio::awaitable<rt::Result<protocol::PeerOffer, UiError>> request_offer(Core core, std::uint64_t target);

// The rest of the route on an offer from request_offer(). Sets the summary's
// peer name (from the offer) and path (from the connection). Failures:
// "no_path" when neither the punch race nor the relay gave a connection (the
// relay's own error is logged as "Relay-Pfad fehlgeschlagen"); the session
// opening's error.
asio::awaitable<rt::Result<session::ControllerHandle, UiError>> connect_by_offer(
    Core core, std::uint64_t target, protocol::PeerOffer offer, std::optional<std::string> password,
    rt::Sender<session::SessionEvent> events, SessionSummary& summary);

// Takes the key out of the probe keys after Timings::probe_key_hold.
asio::awaitable<void> forget_probe_key(Core core, identity::PublicKey key);

}  // namespace kestavon::core

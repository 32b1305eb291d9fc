#pragma once
// Connections other devices open to this one. The accept loop takes each
// connection the endpoint completes and sorts it by the key its peer
// presented:
//   - an answered offer waits for that peer: the connection goes to the
//     offer ("late" when the offer's wait has already ended);
//   - this device is punching towards that peer as controller: it is one of
//     the peer's probes ("probe");
//   - else a new incoming session: registered with the role Controlled
//     before it runs, run as a task of its own, removed when it has ended.
//     It holds a place among the sessions that have proved nothing yet
//     (unproven_sessions.h) until it is active; one that makes room for a
//     newcomer is closed "busy".
// Every close carries the application code 0.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "net/connect/peer_connection.h"
#include "protocol/messages.h"
#include "service/core.h"

namespace kestavon::core {

inline constexpr std::string_view kCloseLate = "late";
inline constexpr std::string_view kCloseProbe = "probe";
inline constexpr std::string_view kCloseBusy = "busy";
inline constexpr std::string_view kCloseSessionEnd = "session end";

// Where the description of an incoming session's peer comes from.
enum class PeerSource {
    // Looked up by the peer's key in the LAN table, else its fingerprint:
    // whatever the peer chose to announce.
    Connection,
    // The rendezvous server's offer, which ties the description to the key:
    // the core vouches for it, and the access request shows it.
    Offer,
};

// Takes connections until the endpoint is closed. Spawned once per core by
// start().
asio::awaitable<void> accept_loop(Core core);

// Sorts one connection as above. Returns once a new session has been
// registered; holds the offer waiters' lock until then, so an offer cannot
// start or stop waiting in between. Also used for connections accepted
// through a relay.
asio::awaitable<void> handle_incoming_connection(CoreInner& core, net::PeerConnection connection);

// Registers the connection as a new incoming session under a new id, starts
// forwarding its events and spawns the session; the session holds one of the
// unproven places until it is active or has ended. Only with caps of zero is
// there no place, and the connection is closed "busy" instead.
asio::awaitable<void> register_incoming_session(Core core, net::PeerConnection connection,
                                                protocol::DeviceInfo peer, PeerSource source);

// The first six bytes of a key as twelve lower-case hex digits, as the log
// shows a peer.
std::string hex6(const identity::PublicKey& key);

}  // namespace kestavon::core

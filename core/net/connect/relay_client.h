#pragma once
// The relay fallback. Each device binds a fresh UDP socket at the relay named
// in the offer's token (one small request and reply), then runs QUIC over
// that very socket through a second endpoint, so TLS and the pinned keys work
// end to end exactly as on a direct path. The controller binds and dials; the
// controlled device binds and accepts the controller's key only.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "net/quic/endpoint.h"
#include "net/base/net_error.h"
#include "net/connect/peer_connection.h"
#include "net/connect/relay.pb.h"
#include "net/connect/relay_binding.h"
#include "protocol/messages.h"
#include "runtime/result.h"
#include "net/base/timings.h"

namespace kestavon::net {

inline constexpr const char* kRelayLogTarget = "kestavon_networking::relay";

// Requests that must have gone out before a silent wait ends a binding, and
// the cap on requests however many stray datagrams provoke them.
inline constexpr unsigned RELAY_BIND_ATTEMPTS = 3;
inline constexpr unsigned RELAY_BIND_MAX_REQUESTS = 10;

RelayBindLimits relay_bind_limits(const Timings& timings);

// A binding: the endpoint made on the bound socket (it accepts and dials like
// the main one) and the relay's address as resolved. The endpoint must stay
// with the connection made through it: every datagram passes its socket.
struct RelayBinding {
    std::shared_ptr<DeviceEndpoint> endpoint;
    asio::ip::udp::endpoint relay;
};

// Binds at the relay of `token` in `role`. Failures: RelayRejected ("Relay-
// Adresse ungültig: {addr}" when the address is neither a literal nor
// resolvable; the relay's detail when it refuses), Socket, Frame TooLarge
// (the request would exceed 1200 bytes; nothing is sent), Timeout "Relay
// antwortet nicht", and the errors of make_endpoint.
asio::awaitable<rt::Result<RelayBinding, NetError>> relay_bind(identity::DeviceKey key,
                                                               protocol::RelayToken token, RelayRole role,
                                                               Timings timings);

// The controlled device's wait: binds as Responder and accepts, until
// `timeout` after the binding succeeded, the first connection that presents
// `expected` (path Relay). Connections with another key are closed ("unexpected
// peer"); failed incoming attempts are logged at DEBUG and waited past.
// Failures: the binding's, Timeout "kein Peer über Relay", StreamClosed when
// the relay endpoint stops accepting.
asio::awaitable<rt::Result<PeerConnection, NetError>> relay_accept(identity::DeviceKey key,
                                                                   protocol::RelayToken token,
                                                                   identity::PublicKey expected,
                                                                   std::chrono::milliseconds timeout,
                                                                   Timings timings);

// Where the relayed connection goes on success (the core sorts it like any
// incoming connection). When co_awaiting relay_accept_task, pass a named
// handler: g++ 12 destroys a lambda converted to it inside the co_await
// expression twice.
using RelayedConnectionHandler = std::function<asio::awaitable<void>(PeerConnection)>;

// The task body the controlled side spawns per offer with a relay token:
// relay_accept for timings.relay_accept, then hands the connection on and
// waits for the handler; a failure is logged at DEBUG ("Relay-Annahme ohne
// Ergebnis"). Cancelling it releases whatever it holds at that moment.
asio::awaitable<void> relay_accept_task(identity::DeviceKey key, protocol::RelayToken token,
                                        identity::PublicKey expected, Timings timings,
                                        RelayedConnectionHandler handle_incoming);

// The controller's relay step: binds as Initiator and dials the relay address
// from the relay endpoint with the peer's key pinned. The connection has the
// path Relay; on failure the relay endpoint is released.
asio::awaitable<rt::Result<PeerConnection, NetError>> connect_via_relay(identity::DeviceKey key,
                                                                        protocol::RelayToken token,
                                                                        identity::PublicKey peer_key,
                                                                        Timings timings);

}  // namespace kestavon::net

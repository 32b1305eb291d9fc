#pragma once
// Authenticated connections between devices: dialling with the expected key
// pinned, accepting any device certificate, the peer's identity and path, the
// stream operations the sessions and the rendezvous client use, and closing.
// Who the peer is, is settled here; whether it may do anything is the
// session's business.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/public_key.h"
#include "net/base/connection_path.h"
#include "net/quic/endpoint.h"
#include "net/framing/framed.h"
#include "net/base/net_error.h"
#include "net/quic/quic_connection.h"
#include "net/quic/quic_streams.h"
#include "runtime/result.h"

namespace kestavon::net {

struct PeerConnection {
    std::shared_ptr<QuicConnection> connection;
    identity::PublicKey peer_key{};              // from the first certificate the peer presented
    std::int32_t path = path_kind::Unspecified;  // Lan or Direct by address; Relay set by the relay paths
};

inline constexpr std::uint64_t CLOSE_CODE = 0;
inline constexpr std::string_view CLOSE_REASON_SHUTDOWN = "shutdown";

// Connects to `addr` and succeeds only when the peer proves `expected`.
// Failures: Tls (configuration), Connect (the transport refused to start:
// endpoint closed, unusable address), ConnectionLost (handshake failed:
// wrong key, wrong protocol, refused, no answer within the idle timeout).
// No time limit of its own and no retries: callers bound it.
asio::awaitable<rt::Result<PeerConnection, NetError>> dial(std::shared_ptr<DeviceEndpoint> endpoint,
                                                           asio::ip::udp::endpoint addr,
                                                           identity::PublicKey expected);

// The next connection a peer opened towards the endpoint, with its handshake
// done: none once the endpoint has been closed; a failed attempt gives its
// ConnectionLost (or NoDeviceCertificate) and the next call waits for the next
// attempt.
asio::awaitable<std::optional<rt::Result<PeerConnection, NetError>>> accept_connection(
    std::shared_ptr<DeviceEndpoint> endpoint);

// Who is on the other end of an established connection, and over which kind
// of path. NoDeviceCertificate when the peer presented nothing usable (the
// handle is released then, closing the connection if it was the last).
rt::Result<PeerConnection, NetError> peer_identity(std::shared_ptr<QuicConnection> connection);

// Stream operations; each fails with ConnectionLost once the connection has
// ended. Opening waits while the peer's concurrent-stream limit is used up.
// The bidirectional ones come framed, ready for control and rendezvous
// messages (QuicConnection::open_bi/accept_bi give the bare halves).
asio::awaitable<rt::Result<FramedStream, NetError>> open_bi_stream(
    std::shared_ptr<QuicConnection> connection);
asio::awaitable<rt::Result<FramedStream, NetError>> accept_bi_stream(
    std::shared_ptr<QuicConnection> connection);
asio::awaitable<rt::Result<std::unique_ptr<QuicSendStream>, NetError>> open_uni_stream(
    std::shared_ptr<QuicConnection> connection);
asio::awaitable<rt::Result<std::unique_ptr<QuicRecvStream>, NetError>> accept_uni_stream(
    std::shared_ptr<QuicConnection> connection);

// Closes at once with code 0 and `reason` ("probe", "late", ...); no wait.
void close_connection(const std::shared_ptr<QuicConnection>& connection, std::string_view reason);

// Gives the peer up to the endpoint's close grace (2 s) to read what was sent
// last and close first, then closes with code 0 and `reason` (nothing is sent
// when the connection has already ended). Cannot fail.
asio::awaitable<void> close_gracefully(std::shared_ptr<QuicConnection> connection, std::string reason);

// Closes every connection of the endpoint with code 0 and "shutdown", makes
// accept_connection return none, and waits until every connection has
// finished its closing exchange.
asio::awaitable<void> close_endpoint(std::shared_ptr<DeviceEndpoint> endpoint);

}  // namespace kestavon::net

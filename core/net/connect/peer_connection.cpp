/*
 * Ties QUIC connections to device identities. dial and accept_connection both end in
 * peer_identity, which takes the peer's key from its certificate and the path from its remote
 * address. The stream functions turn a transport error into ConnectionLost, and the bidirectional
 * ones join both halves into a FramedStream. The coroutines take their shared pointers by value,
 * so the objects stay alive while a call is suspended.
 */
#include "net/connect/peer_connection.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/tls/device_certificate.h"
#include "net/tls/tls_config.h"

namespace kestavon::net {
namespace {

// The span borrows the characters of KESTAVON_ALPN and copies nothing.
std::span<const std::uint8_t> alpn_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(KESTAVON_ALPN.data()), KESTAVON_ALPN.size()};
}

}  // namespace

asio::awaitable<rt::Result<PeerConnection, NetError>> dial(std::shared_ptr<DeviceEndpoint> endpoint,
                                                           asio::ip::udp::endpoint addr,
                                                           identity::PublicKey expected) {
    // The expected key goes into the TLS configuration, so a wrong key fails the handshake; no
    // comparison follows later in this function.
    auto tls = client_tls_config(endpoint->device_key(), PeerPin::expected(expected), alpn_bytes());
    if (!tls) co_return rt::err(NetError::tls(std::move(tls).error()));
    auto conn = endpoint->connect(addr, std::move(*tls), KESTAVON_SERVER_NAME);
    if (!conn) co_return rt::err(NetError::connect(std::move(conn).error()));
    // connect returns before the handshake is done. The peer's certificates are read after it,
    // which is why peer_identity comes last.
    auto handshake = co_await (*conn)->handshake();
    if (!handshake) co_return rt::err(NetError::handshake_failed(std::move(handshake).error()));
    co_return peer_identity(std::move(*conn));
}

asio::awaitable<std::optional<rt::Result<PeerConnection, NetError>>> accept_connection(
    std::shared_ptr<DeviceEndpoint> endpoint) {
    auto conn = co_await endpoint->accept();
    if (!conn) co_return std::nullopt;
    // A failed attempt comes back as an error inside a filled optional. A caller looping until the
    // optional is empty therefore carries on after it and stops only once accept yields nothing.
    if (auto why = (*conn)->close_reason()) co_return rt::err(NetError::handshake_failed(std::move(*why)));
    co_return peer_identity(std::move(*conn));
}

rt::Result<PeerConnection, NetError> peer_identity(std::shared_ptr<QuicConnection> connection) {
    const auto certificates = connection->peer_certificates();
    // Must precede front(), which is undefined on an empty container.
    if (certificates.empty()) return rt::err(NetError::no_device_certificate());
    auto key = peer_key_from_certificate(certificates.front());
    if (!key) return rt::err(NetError::no_device_certificate());
    // Worked out before the return, because the braces there are evaluated left to right: after
    // the move into the first member, connection is null and could no longer be asked for its
    // address.
    const std::int32_t path = classify_address(connection->remote_address().address());
    return PeerConnection{std::move(connection), *key, path};
}

asio::awaitable<rt::Result<FramedStream, NetError>> open_bi_stream(
    std::shared_ptr<QuicConnection> connection) {
    auto r = co_await connection->open_bi();
    if (!r) co_return rt::err(NetError::connection_lost(std::move(r).error()));
    co_return FramedStream(std::move(r->send), std::move(r->recv));
}

asio::awaitable<rt::Result<FramedStream, NetError>> accept_bi_stream(
    std::shared_ptr<QuicConnection> connection) {
    auto r = co_await connection->accept_bi();
    if (!r) co_return rt::err(NetError::connection_lost(std::move(r).error()));
    co_return FramedStream(std::move(r->send), std::move(r->recv));
}

asio::awaitable<rt::Result<std::unique_ptr<QuicSendStream>, NetError>> open_uni_stream(
    std::shared_ptr<QuicConnection> connection) {
    // One-way streams are handed over bare, without framing, and the caller owns the half it gets.
    auto r = co_await connection->open_uni();
    if (!r) co_return rt::err(NetError::connection_lost(std::move(r).error()));
    co_return std::move(*r);
}

asio::awaitable<rt::Result<std::unique_ptr<QuicRecvStream>, NetError>> accept_uni_stream(
    std::shared_ptr<QuicConnection> connection) {
    auto r = co_await connection->accept_uni();
    if (!r) co_return rt::err(NetError::connection_lost(std::move(r).error()));
    co_return std::move(*r);
}

void close_connection(const std::shared_ptr<QuicConnection>& connection, std::string_view reason) {
    connection->close(CLOSE_CODE, reason);
}

// reason is a string by value, unlike the view in close_connection, because the text has to
// survive the wait.
asio::awaitable<void> close_gracefully(std::shared_ptr<QuicConnection> connection, std::string reason) {
    using namespace asio::experimental::awaitable_operators;
    // On the endpoint's clock, so that a virtual one steers the grace too.
    co_await (connection->closed() || connection->clock().sleep_for(connection->close_grace()));
    // The || above resumes when either side finishes and cancels the other, so a peer that closes
    // early cuts the grace short.
    connection->close(CLOSE_CODE, reason);
}

asio::awaitable<void> close_endpoint(std::shared_ptr<DeviceEndpoint> endpoint) {
    // Has to come before the wait: closing is what makes the connections end, and wait_idle then
    // waits for them to finish.
    endpoint->close(CLOSE_CODE, CLOSE_REASON_SHUTDOWN);
    co_await endpoint->wait_idle();
}

}  // namespace kestavon::net

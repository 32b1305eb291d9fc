#pragma once
// A device's QUIC endpoint: one UDP socket that accepts connections from any
// device with an Ed25519 certificate and dials out with a pinned key, so the
// port others see is also the source port of our own dials. It lives while
// anything holds it, including any connection made on it.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "identity/device_key.h"
#include "net/base/net_error.h"
#include "net/base/timings.h"
#include "net/quic/quic_connection.h"
#include "net/quic/transport_config.h"
#include "net/tls/tls_config.h"
#include "runtime/result.h"

namespace kestavon::net::quic {
class Driver;
class DatagramPort;
}  // namespace kestavon::net::quic

namespace kestavon::net {

class DeviceEndpoint {
public:
    DeviceEndpoint(std::shared_ptr<quic::Driver> driver, const identity::DeviceKey& key);
    DeviceEndpoint(const DeviceEndpoint&) = delete;
    DeviceEndpoint& operator=(const DeviceEndpoint&) = delete;

    // The key every dial makes its client certificate from.
    const identity::DeviceKey& device_key() const { return key_; }
    const TransportConfig& transport() const;
    // The bound address of the socket (its port is what the LAN and the
    // rendezvous server see).
    asio::ip::udp::endpoint local_address() const;

    // Starts a connection to `remote` with a TLS client configuration of the
    // dial's own. The handshake runs in the background; wait for it with
    // QuicConnection::handshake().
    rt::Result<std::shared_ptr<QuicConnection>, ConnectError> connect(const asio::ip::udp::endpoint& remote,
                                                                      std::shared_ptr<const TlsConfig> tls,
                                                                      const char* server_name);
    // The next incoming connection whose handshake has finished, successfully
    // or not (see close_reason()); none once the endpoint is closed.
    asio::awaitable<std::optional<std::shared_ptr<QuicConnection>>> accept();
    // Closes every connection with the code and reason and accepts nothing
    // more.
    void close(std::uint64_t code, std::string_view reason);
    // Until no connection is left, closing exchanges included.
    asio::awaitable<void> wait_idle();
    // Ends every connection at once, without waiting out a closing exchange;
    // for a close whose wait for the peers has run out.
    void drop_connections();
    std::size_t connection_count() const;

    // The stateless-reset token this endpoint issues for a connection ID.
    std::array<std::uint8_t, 16> stateless_reset_token(std::span<const std::uint8_t> cid) const;

private:
    std::shared_ptr<quic::Driver> driver_;
    identity::DeviceKey key_;
};

// Makes an endpoint on a socket the caller has bound (ownership passes; on
// failure the socket is closed), on the clock of `timings`. Needs the
// socket's io_context to be running for the endpoint to work; when that
// io_context shuts down, the waits still pending on the endpoint are
// destroyed with their coroutines, as asio's own operations are (so a task
// waiting in accept() does not keep the endpoint beyond the runtime).
// Failures: Tls (certificate, configuration), Socket (local address
// unreadable).
rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint(asio::ip::udp::socket socket,
                                                                    const identity::DeviceKey& key,
                                                                    const Timings& timings);

// The same with a server TLS configuration of the caller's, for peers that
// are not ordinary devices (tests present odd certificates with it).
rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint_with_tls(
    asio::ip::udp::socket socket, const identity::DeviceKey& key, const Timings& timings,
    std::shared_ptr<const TlsConfig> server_tls);

// An endpoint on another datagram port (a simulated network's, in tests),
// driven on `executor` and the clock of `timings`. Failures: Tls.
rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint_on(
    asio::any_io_executor executor, std::unique_ptr<quic::DatagramPort> port, const identity::DeviceKey& key,
    const Timings& timings);

}  // namespace kestavon::net

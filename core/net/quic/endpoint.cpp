/*
 * Builds a QUIC endpoint on a datagram port and forwards its calls to a shared driver. The make
 * functions obtain the TLS settings and a port, then meet in start_endpoint, which fills in the
 * driver's setup and starts it. Connections from connect and accept are built on that same driver.
 * The main logic kept here is in connect, which fits the peer's address to the socket's family
 * before dialling.
 */
#include "net/quic/endpoint.h"

#include "net/base/socket_addr.h"
#include "net/quic/driver/driver.h"
#include "net/quic/driver/udp_port.h"
#include "net/quic/socket_address.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {

DeviceEndpoint::DeviceEndpoint(std::shared_ptr<quic::Driver> driver, const identity::DeviceKey& key)
    : driver_(std::move(driver)), key_(key) {}

const TransportConfig& DeviceEndpoint::transport() const {
    return driver_->transport();
}

asio::ip::udp::endpoint DeviceEndpoint::local_address() const {
    return quic::to_endpoint(driver_->local_address());
}

rt::Result<std::shared_ptr<QuicConnection>, ConnectError> DeviceEndpoint::connect(
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const TlsConfig> tls, const char* server_name) {
    // Checked before any address work, so a closing endpoint reports EndpointStopping even for a
    // bad address.
    if (driver_->closing()) return rt::err(ConnectError{ConnectError::Kind::EndpointStopping, ""});
    const auto local = local_address();
    // An IPv4 peer of a dual-stack socket is dialled at its mapped address,
    // and a mapped one of an IPv4 socket at the plain one.
    auto target = remote;
    const auto a = remote.address();
    if (local.address().is_v6() && a.is_v4())
        target = {asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), remote.port()};
    else if (local.address().is_v4() && a.is_v6() && a.to_v6().is_v4_mapped())
        target = {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), remote.port()};
    // Errors show the address as the caller passed it, not the converted one.
    const std::string shown = remote.address().to_string() + ":" + std::to_string(remote.port());
    // After the conversion above, the families still differ only for an unmapped IPv6 peer on an
    // IPv4 socket, which has no IPv4 form to dial.
    if (target.port() == 0 || !dialable_address(target.address()) ||
        target.address().is_v4() != local.address().is_v4())
        return rt::err(ConnectError{ConnectError::Kind::InvalidRemoteAddress, shown});
    auto info = driver_->connect(quic::to_address(target), std::move(tls), server_name);
    if (!info) return rt::err(std::move(info).error());
    return std::make_shared<QuicConnection>(driver_, std::move(*info));
}

asio::awaitable<std::optional<std::shared_ptr<QuicConnection>>> DeviceEndpoint::accept() {
    auto info = co_await driver_->accept();
    // The caller learns that there is no connection, but not why.
    if (!info) co_return std::nullopt;
    co_return std::make_shared<QuicConnection>(driver_, std::move(*info));
}

void DeviceEndpoint::close(std::uint64_t code, std::string_view reason) {
    // The reason is copied into a string, so the caller's view need only stay valid during this
    // call.
    driver_->close_all(code, std::string(reason));
}

asio::awaitable<void> DeviceEndpoint::wait_idle() {
    co_await driver_->wait_idle();
}

void DeviceEndpoint::drop_connections() {
    driver_->drop_all();
}

std::size_t DeviceEndpoint::connection_count() const {
    return driver_->connection_count();
}

std::array<std::uint8_t, 16> DeviceEndpoint::stateless_reset_token(std::span<const std::uint8_t> cid) const {
    return driver_->reset_token_for(cid);
}

namespace {

// The last step of each factory. It has no error return of its own; the Result type lets callers
// pass its value straight on.
rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> start_endpoint(
    asio::any_io_executor executor, std::unique_ptr<quic::DatagramPort> port, const identity::DeviceKey& key,
    const Timings& timings, std::shared_ptr<const TlsConfig> server_tls) {
    quic::Driver::Setup setup;
    setup.executor = std::move(executor);
    setup.port = std::move(port);
    setup.clock = timings.clock ? timings.clock : rt::steady_clock();
    setup.server_tls = std::move(server_tls);
    setup.transport = transport_config(timings);
    return std::make_shared<DeviceEndpoint>(quic::Driver::start(std::move(setup)), key);
}

}  // namespace

rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint_with_tls(
    asio::ip::udp::socket socket, const identity::DeviceKey& key, const Timings& timings,
    std::shared_ptr<const TlsConfig> server_tls) {
    // Taken before the socket is moved into the port.
    auto executor = socket.get_executor();
    auto port = quic::UdpPort::open(std::move(socket));
    if (!port) return rt::err(std::move(port).error());
    return start_endpoint(std::move(executor), std::move(*port), key, timings, std::move(server_tls));
}

rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint(asio::ip::udp::socket socket,
                                                                    const identity::DeviceKey& key,
                                                                    const Timings& timings) {
    // TLS settings come first: if they fail, no port has been opened, and the socket, held by
    // value, closes on return.
    auto server_tls = server_tls_config(key);
    if (!server_tls) return rt::err(NetError::tls(std::move(server_tls).error()));
    return make_endpoint_with_tls(std::move(socket), key, timings, std::move(*server_tls));
}

rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint_on(
    asio::any_io_executor executor, std::unique_ptr<quic::DatagramPort> port, const identity::DeviceKey& key,
    const Timings& timings) {
    // With no socket to ask, the executor is passed in beside the port. If TLS fails, the port is
    // destroyed along with the arguments.
    auto server_tls = server_tls_config(key);
    if (!server_tls) return rt::err(NetError::tls(std::move(server_tls).error()));
    return start_endpoint(std::move(executor), std::move(port), key, timings, std::move(*server_tls));
}

}  // namespace kestavon::net

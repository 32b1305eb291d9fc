#include "net/quic/endpoint.h"

#include <cstring>

#include "net/quic/detail/quic_wait.h"

namespace kestavon::net {

using quic::Signal;

DeviceEndpoint::DeviceEndpoint(std::shared_ptr<quic::EndpointCore> core, const identity::DeviceKey& key)
    : core_(std::move(core)), key_(key) {}

const TransportConfig& DeviceEndpoint::transport() const {
    return core_->transport();
}

asio::ip::udp::endpoint DeviceEndpoint::local_address() const {
    return core_->local_endpoint();
}

rt::Result<std::shared_ptr<QuicConnection>, ConnectError> DeviceEndpoint::connect(
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const TlsConfig> tls, const char* server_name) {
    std::shared_ptr<quic::QuicConn> conn;
    {
        quic::Locked lk(core_->guard());
        auto r = core_->connect(remote, std::move(tls), server_name);
        if (!r) return rt::err(std::move(r).error());
        conn = std::move(*r);
    }
    return std::make_shared<QuicConnection>(core_, std::move(conn));
}

asio::awaitable<std::optional<std::shared_ptr<QuicConnection>>> DeviceEndpoint::accept() {
    using R = std::optional<std::shared_ptr<quic::QuicConn>>;
    auto conn =
        co_await quic::wait_for<R>(*core_, [this](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
            if (core_->closed()) return R(std::nullopt);
            if (auto c = core_->take_accepted()) return R(std::move(c));
            wait_on = core_->signal();
            return std::nullopt;
        });
    if (!conn) co_return std::nullopt;
    co_return std::make_shared<QuicConnection>(core_, std::move(*conn));
}

void DeviceEndpoint::close(std::uint64_t code, std::string_view reason) {
    quic::Locked lk(core_->guard());
    core_->close_all(code, reason);
}

asio::awaitable<void> DeviceEndpoint::wait_idle() {
    co_await quic::wait_for<bool>(*core_, [this](std::shared_ptr<Signal>& wait_on) -> std::optional<bool> {
        if (core_->connection_count() == 0) return true;
        wait_on = core_->signal();
        return std::nullopt;
    });
}

void DeviceEndpoint::drop_connections() {
    quic::Locked lk(core_->guard());
    core_->drop_all();
}

std::size_t DeviceEndpoint::connection_count() const {
    quic::Locked lk(core_->guard());
    return core_->connection_count();
}

std::array<std::uint8_t, 16> DeviceEndpoint::stateless_reset_token(std::span<const std::uint8_t> cid) const {
    ngtcp2_cid c{};
    c.datalen = std::min(cid.size(), sizeof(c.data));
    std::memcpy(c.data, cid.data(), c.datalen);
    return core_->reset_token(c);
}

rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint_with_tls(
    asio::ip::udp::socket socket, const identity::DeviceKey& key, const Timings& timings,
    std::shared_ptr<const TlsConfig> server_tls) {
    auto core = std::make_shared<quic::EndpointCore>(std::move(socket), std::move(server_tls),
                                                     transport_config(timings));
    if (auto started = core->start(); !started) return rt::err(std::move(started).error());
    return std::make_shared<DeviceEndpoint>(std::move(core), key);
}

rt::Result<std::shared_ptr<DeviceEndpoint>, NetError> make_endpoint(asio::ip::udp::socket socket,
                                                                    const identity::DeviceKey& key,
                                                                    const Timings& timings) {
    auto server_tls = server_tls_config(key);
    if (!server_tls) return rt::err(NetError::tls(std::move(server_tls).error()));
    return make_endpoint_with_tls(std::move(socket), key, timings, std::move(*server_tls));
}

}  // namespace kestavon::net

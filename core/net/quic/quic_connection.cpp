#include "net/quic/quic_connection.h"

#include "net/quic/quic_streams.h"
#include "net/quic/detail/quic_wait.h"

namespace kestavon::net {

using quic::Signal;

QuicConnection::QuicConnection(std::shared_ptr<quic::EndpointCore> core, std::shared_ptr<quic::QuicConn> conn)
    : core_(std::move(core)), conn_(std::move(conn)) {}

QuicConnection::~QuicConnection() {
    quic::Locked lk(core_->guard());
    if (!conn_->ended()) {
        conn_->close_application(0, "", quic::now_tstamp());
        core_->flush_sends();
    }
}

asio::awaitable<rt::Result<void, ConnectionError>> QuicConnection::handshake() {
    using R = rt::Result<void, ConnectionError>;
    co_return co_await quic::wait_for<R>(*core_,
                                         [this](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
                                             if (conn_->established()) return R{};
                                             if (conn_->ended()) return R(rt::err(*conn_->error()));
                                             wait_on = conn_->signal();
                                             return std::nullopt;
                                         });
}

std::unique_ptr<QuicSendStream> QuicConnection::make_send(std::int64_t id) {
    return std::make_unique<QuicSendStream>(shared_from_this(), id);
}

std::unique_ptr<QuicRecvStream> QuicConnection::make_recv(std::int64_t id) {
    return std::make_unique<QuicRecvStream>(shared_from_this(), id);
}

asio::awaitable<rt::Result<std::int64_t, ConnectionError>> QuicConnection::open_stream_id(bool bidi) {
    using R = rt::Result<std::int64_t, ConnectionError>;
    return quic::wait_for<R>(*core_, [this, bidi](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
        if (conn_->ended()) return R(rt::err(*conn_->error()));
        if (auto id = conn_->open_stream(bidi)) return R(*id);
        wait_on = conn_->signal();
        return std::nullopt;
    });
}

asio::awaitable<rt::Result<std::int64_t, ConnectionError>> QuicConnection::accept_stream_id(bool bidi) {
    using R = rt::Result<std::int64_t, ConnectionError>;
    // Streams the peer opened before it closed are still handed out.
    return quic::wait_for<R>(*core_, [this, bidi](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
        if (auto id = conn_->take_incoming(bidi)) return R(*id);
        if (conn_->ended()) return R(rt::err(*conn_->error()));
        wait_on = conn_->signal();
        return std::nullopt;
    });
}

asio::awaitable<rt::Result<BiStream, ConnectionError>> QuicConnection::open_bi() {
    auto id = co_await open_stream_id(true);
    if (!id) co_return rt::err(std::move(id).error());
    co_return BiStream{make_send(*id), make_recv(*id)};
}

asio::awaitable<rt::Result<BiStream, ConnectionError>> QuicConnection::accept_bi() {
    auto id = co_await accept_stream_id(true);
    if (!id) co_return rt::err(std::move(id).error());
    co_return BiStream{make_send(*id), make_recv(*id)};
}

asio::awaitable<rt::Result<std::unique_ptr<QuicSendStream>, ConnectionError>> QuicConnection::open_uni() {
    auto id = co_await open_stream_id(false);
    if (!id) co_return rt::err(std::move(id).error());
    co_return make_send(*id);
}

asio::awaitable<rt::Result<std::unique_ptr<QuicRecvStream>, ConnectionError>> QuicConnection::accept_uni() {
    auto id = co_await accept_stream_id(false);
    if (!id) co_return rt::err(std::move(id).error());
    co_return make_recv(*id);
}

void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    quic::Locked lk(core_->guard());
    conn_->close_application(code, reason, quic::now_tstamp());
    core_->flush_sends();
}

asio::awaitable<ConnectionError> QuicConnection::closed() {
    co_return co_await quic::wait_for<ConnectionError>(
        *core_, [this](std::shared_ptr<Signal>& wait_on) -> std::optional<ConnectionError> {
            if (conn_->ended()) return *conn_->error();
            wait_on = conn_->signal();
            return std::nullopt;
        });
}

std::optional<ConnectionError> QuicConnection::close_reason() const {
    quic::Locked lk(core_->guard());
    if (!conn_->ended()) return std::nullopt;
    return conn_->error();
}

asio::ip::udp::endpoint QuicConnection::remote_address() const {
    quic::Locked lk(core_->guard());
    return conn_->remote();
}

std::vector<std::vector<std::uint8_t>> QuicConnection::peer_certificates() const {
    quic::Locked lk(core_->guard());
    return conn_->peer_certificates();
}

std::string QuicConnection::alpn() const {
    quic::Locked lk(core_->guard());
    return conn_->negotiated_alpn();
}

quic::ConnectionReadings QuicConnection::readings() const {
    quic::Locked lk(core_->guard());
    return conn_->readings();
}

std::chrono::nanoseconds QuicConnection::rtt() const {
    return readings().rtt;
}

float QuicConnection::loss_percent() const {
    const auto r = readings();
    const double sent = r.packets_sent == 0 ? 1.0 : static_cast<double>(r.packets_sent);
    return static_cast<float>(100.0 * static_cast<double>(r.packets_lost) / sent);
}

}  // namespace kestavon::net

namespace kestavon::net {

std::chrono::milliseconds QuicConnection::close_grace() const {
    return core_->transport().close_grace;
}

}  // namespace kestavon::net

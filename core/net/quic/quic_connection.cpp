/*
 * Turns calls on a connection into calls on the driver, naming the connection by the id its
 * ConnInfo carries. Work that has to wait goes through the driver's coroutines; errors, address,
 * certificates, ALPN and readings are read straight from the ConnInfo. The driver hands out
 * streams as bare ids, which are wrapped here in halves that share ownership of this object, so
 * the id stays in use until the last half is gone and the destructor releases it.
 */
#include "net/quic/quic_connection.h"

#include "net/quic/driver/driver.h"
#include "net/quic/quic_streams.h"
#include "net/quic/socket_address.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {

QuicConnection::QuicConnection(std::shared_ptr<quic::Driver> driver, std::shared_ptr<quic::ConnInfo> info)
    : driver_(std::move(driver)), info_(std::move(info)) {}

// The members are destroyed after this body, so the driver is still there to take the release even
// when this was its last owner.
QuicConnection::~QuicConnection() {
    driver_->release(info_->id());
}

std::uint64_t QuicConnection::id() const {
    return info_->id();
}

asio::awaitable<rt::Result<void, ConnectionError>> QuicConnection::handshake() {
    co_return co_await driver_->handshake(info_->id());
}

// shared_from_this() needs an object already owned by a shared_ptr; on any other it throws
// std::bad_weak_ptr.
std::unique_ptr<QuicSendStream> QuicConnection::make_send(std::int64_t id) {
    return std::make_unique<QuicSendStream>(shared_from_this(), id);
}

std::unique_ptr<QuicRecvStream> QuicConnection::make_recv(std::int64_t id) {
    return std::make_unique<QuicRecvStream>(shared_from_this(), id);
}

asio::awaitable<rt::Result<BiStream, ConnectionError>> QuicConnection::open_bi() {
    auto id = co_await driver_->open_stream(info_->id(), true);
    if (!id) co_return rt::err(std::move(id).error());
    // Both halves carry the same id, and each releases only its own direction when it goes.
    co_return BiStream{make_send(*id), make_recv(*id)};
}

asio::awaitable<rt::Result<BiStream, ConnectionError>> QuicConnection::accept_bi() {
    auto id = co_await driver_->accept_stream(info_->id(), true);
    if (!id) co_return rt::err(std::move(id).error());
    co_return BiStream{make_send(*id), make_recv(*id)};
}

asio::awaitable<rt::Result<std::unique_ptr<QuicSendStream>, ConnectionError>> QuicConnection::open_uni() {
    auto id = co_await driver_->open_stream(info_->id(), false);
    if (!id) co_return rt::err(std::move(id).error());
    co_return make_send(*id);
}

asio::awaitable<rt::Result<std::unique_ptr<QuicRecvStream>, ConnectionError>> QuicConnection::accept_uni() {
    auto id = co_await driver_->accept_stream(info_->id(), false);
    if (!id) co_return rt::err(std::move(id).error());
    co_return make_recv(*id);
}

// The reason is copied into a string of its own, so the caller's view need only last for this
// call.
void QuicConnection::close(std::uint64_t code, std::string_view reason) {
    // Seen at once by close_reason(), as the engine will report it.
    info_->closed_locally();
    driver_->close(info_->id(), code, std::string(reason));
}

asio::awaitable<ConnectionError> QuicConnection::closed() {
    co_return co_await driver_->closed(info_->id());
}

std::optional<ConnectionError> QuicConnection::close_reason() const {
    return info_->error();
}

asio::ip::udp::endpoint QuicConnection::remote_address() const {
    return quic::to_endpoint(info_->remote());
}

std::vector<std::vector<std::uint8_t>> QuicConnection::peer_certificates() const {
    return info_->peer_certificates();
}

std::string QuicConnection::alpn() const {
    return info_->alpn();
}

quic::ConnectionReadings QuicConnection::readings() const {
    return info_->readings();
}

std::chrono::nanoseconds QuicConnection::rtt() const {
    return readings().rtt;
}

// Both counters come from one snapshot, so they belong together: 5 lost of 200 sent gives 2.5.
// With nothing sent, the divisor of 1 keeps 0 / 0 from becoming NaN.
float QuicConnection::loss_percent() const {
    const auto r = readings();
    const double sent = r.packets_sent == 0 ? 1.0 : static_cast<double>(r.packets_sent);
    return static_cast<float>(100.0 * static_cast<double>(r.packets_lost) / sent);
}

std::chrono::milliseconds QuicConnection::close_grace() const {
    return driver_->transport().close_grace;
}

const rt::Clock& QuicConnection::clock() const {
    return driver_->clock();
}

asio::awaitable<std::size_t> QuicConnection::kept_streams() const {
    co_return co_await driver_->stream_count(info_->id());
}

asio::awaitable<bool> QuicConnection::keeps_stream(std::int64_t id) const {
    co_return co_await driver_->keeps_stream(info_->id(), id);
}

asio::awaitable<std::size_t> QuicConnection::buffered_bytes() const {
    co_return co_await driver_->buffered_bytes(info_->id());
}

}  // namespace kestavon::net

/*
 * Passes each stream operation to the connection's driver, addressed by connection id and stream
 * id. A half owns a share of its connection, so the driver stays reachable up to the release in
 * the destructor. The sending half also tracks whether it was finished or reset.
 */
#include "net/quic/quic_streams.h"

#include "net/quic/driver/driver.h"
#include "net/quic/quic_connection.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {

using Kind = StreamFailure::Kind;

QuicRecvStream::~QuicRecvStream() {
    conn_->driver().release_recv(conn_->id(), id_);
}

asio::awaitable<rt::Result<std::size_t, StreamFailure>> QuicRecvStream::read_some(
    std::span<std::uint8_t> buf) {
    co_return co_await conn_->driver().read(conn_->id(), id_, buf);
}

void QuicRecvStream::stop(std::uint64_t code) {
    conn_->driver().stop(conn_->id(), id_, code);
}

QuicSendStream::~QuicSendStream() {
    conn_->driver().release_send(conn_->id(), id_);
}

asio::awaitable<rt::Result<void, StreamFailure>> QuicSendStream::write_all(rt::SharedBytes data) {
    co_return co_await conn_->driver().write(conn_->id(), id_, std::move(data));
}

rt::Result<void, StreamFailure> QuicSendStream::finish() {
    // Checked before the connection's state, so a second finish() reports ClosedStream even once
    // the connection has ended.
    if (done_) return rt::err(StreamFailure{Kind::ClosedStream, 0, {}});
    if (auto why = conn_->close_reason())
        return rt::err(StreamFailure{Kind::ConnectionLost, 0, why->description()});
    done_ = true;
    conn_->driver().finish(conn_->id(), id_);
    return {};
}

void QuicSendStream::mark_bulk() {
    conn_->driver().mark_bulk(conn_->id(), id_);
}

asio::awaitable<rt::Result<void, StreamFailure>> QuicSendStream::handed_over() {
    co_return co_await conn_->driver().handed_over(conn_->id(), id_);
}

void QuicSendStream::reset(std::uint64_t code) {
    // After finish() nothing is abandoned any more: the reset is dropped here, as is a second one.
    if (done_) return;
    done_ = true;
    conn_->driver().reset(conn_->id(), id_, code);
}

}  // namespace kestavon::net

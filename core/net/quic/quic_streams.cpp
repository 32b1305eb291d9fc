#include "net/quic/quic_streams.h"

#include "net/quic/quic_connection.h"
#include "net/quic/detail/quic_wait.h"

namespace kestavon::net {
namespace {

using quic::Signal;
using Kind = StreamFailure::Kind;

StreamFailure lost(const quic::QuicConn& c) {
    return {Kind::ConnectionLost, 0, c.error() ? c.error()->description() : std::string("connection lost")};
}

}  // namespace

QuicRecvStream::~QuicRecvStream() {
    auto& core = conn_->core();
    auto& c = conn_->state();
    std::lock_guard lk(core.mu);
    quic::StreamState* s = c.stream(id_);
    if (!s) return;
    if (!(s->rx_fin && s->rx.empty()) && !s->rx_reset) {
        c.stop_stream(*s, 0);
        quic::push_out(core, c);
    } else if (!s->rx.empty()) {
        c.stop_stream(*s, 0);  // returns the credit of what was never read
    }
    c.release_half(*s);
}

asio::awaitable<rt::Result<std::size_t, StreamFailure>> QuicRecvStream::read_some(
    std::span<std::uint8_t> buf) {
    using R = rt::Result<std::size_t, StreamFailure>;
    auto& core = conn_->core();
    auto& c = conn_->state();
    co_return co_await quic::wait_for<R>(core, [&](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
        quic::StreamState* s = c.stream(id_);
        if (!s || s->rx_discard) return R(rt::err(StreamFailure{Kind::ClosedStream, 0, {}}));
        if (!s->rx.empty() && !buf.empty()) {
            const std::size_t n = s->rx.read(buf);
            c.consumed(*s, n);
            quic::push_out(core, c);
            return R(n);
        }
        if (s->rx_reset) return R(rt::err(StreamFailure{Kind::Reset, *s->rx_reset, {}}));
        if (s->rx_fin || buf.empty()) return R(std::size_t{0});
        if (c.ended()) return R(rt::err(lost(c)));
        wait_on = s->signal;
        return std::nullopt;
    });
}

void QuicRecvStream::stop(std::uint64_t code) {
    auto& core = conn_->core();
    auto& c = conn_->state();
    std::lock_guard lk(core.mu);
    if (quic::StreamState* s = c.stream(id_)) {
        c.stop_stream(*s, code);
        quic::push_out(core, c);
    }
}

QuicSendStream::~QuicSendStream() {
    auto& core = conn_->core();
    auto& c = conn_->state();
    std::lock_guard lk(core.mu);
    quic::StreamState* s = c.stream(id_);
    if (!s) return;
    if (!done_ && !s->tx_reset && !s->tx_shut && !s->tx_stopped && !c.ended()) {
        s->tx_fin_wanted = true;
        c.queue_send(*s);
        quic::push_out(core, c);
    }
    c.release_half(*s);
}

asio::awaitable<rt::Result<void, StreamFailure>> QuicSendStream::write_all(rt::SharedBytes data) {
    using R = rt::Result<void, StreamFailure>;
    auto& core = conn_->core();
    auto& c = conn_->state();
    co_return co_await quic::wait_for<R>(core, [&](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
        quic::StreamState* s = c.stream(id_);
        if (!s) return R(rt::err(StreamFailure{Kind::ClosedStream, 0, {}}));
        if (s->tx_stopped && !s->tx_fin_wanted)
            return R(rt::err(StreamFailure{Kind::Stopped, *s->tx_stopped, {}}));
        if (c.ended()) return R(rt::err(lost(c)));
        if (done_ || s->tx_reset || s->tx_fin_wanted)
            return R(rt::err(StreamFailure{Kind::ClosedStream, 0, {}}));
        if (s->tx_shut) {  // stopped by the peer; its code arrives when the stream closes
            wait_on = s->signal;
            return std::nullopt;
        }
        if (data.empty()) return R{};
        if (c.unacknowledged() >= c.transport().send_window) {
            wait_on = c.signal();
            return std::nullopt;
        }
        c.add_unacknowledged(data.size());
        s->tx.push(std::move(data));
        c.queue_send(*s);
        quic::push_out(core, c);
        return R{};
    });
}

rt::Result<void, StreamFailure> QuicSendStream::finish() {
    auto& core = conn_->core();
    auto& c = conn_->state();
    std::lock_guard lk(core.mu);
    quic::StreamState* s = c.stream(id_);
    if (!s || done_ || s->tx_reset || s->tx_fin_wanted)
        return rt::err(StreamFailure{Kind::ClosedStream, 0, {}});
    if (s->tx_stopped) return rt::err(StreamFailure{Kind::Stopped, *s->tx_stopped, {}});
    if (c.ended()) return rt::err(lost(c));
    done_ = true;
    s->tx_fin_wanted = true;
    c.queue_send(*s);
    quic::push_out(core, c);
    return {};
}

void QuicSendStream::reset(std::uint64_t code) {
    auto& core = conn_->core();
    auto& c = conn_->state();
    std::lock_guard lk(core.mu);
    quic::StreamState* s = c.stream(id_);
    if (!s || done_) return;
    done_ = true;
    c.reset_stream(*s, code);
    quic::push_out(core, c);
}

}  // namespace kestavon::net

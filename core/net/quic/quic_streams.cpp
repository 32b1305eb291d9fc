#include "net/quic/quic_streams.h"

#include "net/quic/quic_connection.h"
#include "net/quic/detail/quic_wait.h"

namespace kestavon::net {
namespace {

using quic::Signal;
using Kind = StreamFailure::Kind;

StreamFailure lost(const quic::QuicConn& c) {
    return {Kind::ConnectionLost, 0,
            c.error() ? c.error()->description() : std::string("Verbindung verloren")};
}

}  // namespace

QuicRecvStream::~QuicRecvStream() {
    auto& core = conn_->core();
    auto& c = conn_->state();
    quic::Locked lk(core.guard());
    quic::StreamState* s = c.stream(id_);
    if (!s) return;
    using quic::RecvPhase;
    const bool unread = !s->rx.empty();
    if (s->recv == RecvPhase::Receiving || (s->recv == RecvPhase::Finished && unread)) {
        // Tells the peer to stop, and returns the credit of what was never read.
        c.stop_stream(*s, 0);
        quic::push_out(core, c);
    } else if (s->recv == RecvPhase::ResetByPeer && unread) {
        c.stop_stream(*s, 0);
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
        if (!s || s->recv == quic::RecvPhase::Stopped) return R(rt::err(StreamFailure{Kind::ClosedStream, 0, {}}));
        if (!s->rx.empty() && !buf.empty()) {
            const std::size_t n = s->rx.read(buf);
            c.consumed(*s, n);
            quic::push_out(core, c);
            return R(n);
        }
        if (s->recv == quic::RecvPhase::ResetByPeer)
            return R(rt::err(StreamFailure{Kind::Reset, s->rx_reset_code, {}}));
        if (s->recv == quic::RecvPhase::Finished || buf.empty()) return R(std::size_t{0});
        if (c.ended()) return R(rt::err(lost(c)));
        wait_on = s->signal;
        return std::nullopt;
    });
}

void QuicRecvStream::stop(std::uint64_t code) {
    auto& core = conn_->core();
    auto& c = conn_->state();
    quic::Locked lk(core.guard());
    if (quic::StreamState* s = c.stream(id_)) {
        c.stop_stream(*s, code);
        quic::push_out(core, c);
    }
}

QuicSendStream::~QuicSendStream() {
    auto& core = conn_->core();
    auto& c = conn_->state();
    quic::Locked lk(core.guard());
    quic::StreamState* s = c.stream(id_);
    if (!s) return;
    if (!done_ && s->send == quic::SendPhase::Open && !c.ended()) {
        s->send = quic::SendPhase::Finishing;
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
        using quic::SendPhase;
        // Once finished, the stream only ever reports itself closed.
        if (s->send == SendPhase::StoppedByPeer && !done_)
            return R(rt::err(StreamFailure{Kind::Stopped, s->tx_stop_code, {}}));
        if (c.ended()) return R(rt::err(lost(c)));
        if (done_ || (s->send != SendPhase::Open && s->send != SendPhase::ShutByPeer))
            return R(rt::err(StreamFailure{Kind::ClosedStream, 0, {}}));
        if (s->send == SendPhase::ShutByPeer) {  // its code arrives when the stream closes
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
    quic::Locked lk(core.guard());
    quic::StreamState* s = c.stream(id_);
    using quic::SendPhase;
    if (!s || done_ || s->send == SendPhase::ResetByUs || s->send == SendPhase::Finishing ||
        s->send == SendPhase::FinSent)
        return rt::err(StreamFailure{Kind::ClosedStream, 0, {}});
    if (s->send == SendPhase::StoppedByPeer) return rt::err(StreamFailure{Kind::Stopped, s->tx_stop_code, {}});
    if (c.ended()) return rt::err(lost(c));
    done_ = true;
    // A stream the peer shut keeps its phase: the transport takes no FIN.
    if (s->send == SendPhase::Open) s->send = SendPhase::Finishing;
    c.queue_send(*s);
    quic::push_out(core, c);
    return {};
}

void QuicSendStream::mark_bulk() {
    auto& core = conn_->core();
    quic::Locked lk(core.guard());
    if (quic::StreamState* s = conn_->state().stream(id_)) s->bulk = true;
}

asio::awaitable<rt::Result<void, StreamFailure>> QuicSendStream::handed_over() {
    using R = rt::Result<void, StreamFailure>;
    auto& core = conn_->core();
    auto& c = conn_->state();
    co_return co_await quic::wait_for<R>(core, [&](std::shared_ptr<Signal>& wait_on) -> std::optional<R> {
        quic::StreamState* s = c.stream(id_);
        if (!s) return R{};
        if (c.ended()) return R(rt::err(lost(c)));
        if (s->handed_over() || !s->sending()) return R{};
        wait_on = s->signal;
        return std::nullopt;
    });
}

void QuicSendStream::reset(std::uint64_t code) {
    auto& core = conn_->core();
    auto& c = conn_->state();
    quic::Locked lk(core.guard());
    quic::StreamState* s = c.stream(id_);
    if (!s || done_) return;
    done_ = true;
    c.reset_stream(*s, code);
    quic::push_out(core, c);
}

}  // namespace kestavon::net

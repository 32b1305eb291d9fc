// The streams of a QuicConn: opening and accepting, credit, the phases of
// each side, and the transport's stream callbacks.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "net/quic/detail/quic_conn.h"

namespace kestavon::net::quic {
namespace {

// Bit 0x2 of a QUIC stream ID marks a unidirectional stream: IDs 0, 1 and 4 are bidirectional, 2,
// 3 and 6 are not.
bool is_bidi(std::int64_t id) {
    return (id & 0x2) == 0;
}

}  // namespace

StreamState* QuicConn::stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

// An empty result means either that the connection is not established or that ngtcp2 refused, for
// instance because the peer's stream limit is used up. In the latter case on_extend_local_streams
// fires the connection's signal once a retry can succeed.
std::optional<std::int64_t> QuicConn::open_stream(bool bidi) {
    if (!established()) return std::nullopt;
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return std::nullopt;
    auto s = std::make_unique<StreamState>(id, host_.guard().make_signal());
    // Counts the sides the application still holds; release_half counts it down, and maybe_forget
    // keeps the stream until it reaches 0.
    s->app_halves = bidi ? 2 : 1;
    streams_.emplace(id, std::move(s));
    return id;
}

// Streams of the other direction stay queued for a later call. The ID is copied out first because
// the erase invalidates the iterator.
std::optional<std::int64_t> QuicConn::take_incoming(bool bidi) {
    for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
        if (is_bidi(it->first) != bidi) continue;
        const std::int64_t id = it->first;
        incoming_.erase(it);
        StreamState* s = stream(id);
        if (!s) return std::nullopt;
        s->accepted = true;
        s->app_halves = bidi ? 2 : 1;
        // The stream closed before it was accepted, so on_stream_close held its credit back; it is
        // returned here instead.
        if (s->transport_closed) return_stream_credit(*s);
        return id;
    }
    return std::nullopt;
}

// Received bytes count against two windows, the stream's and the connection's. Once the transport
// has closed the stream, just the connection's window still needs the credit.
void QuicConn::consumed(StreamState& s, std::size_t n) {
    if (n == 0 || !conn_ || ended()) return;
    if (!s.transport_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

// The in_send_fifo flag keeps a stream from being queued twice. With a line of a, B1, B2, where B1
// and B2 are bulk, a non-bulk c gives a, c, B1, B2, so non-bulk streams keep their order among
// themselves.
void QuicConn::queue_send(StreamState& s) {
    if (s.in_send_fifo || !s.has_pending_send()) return;
    s.in_send_fifo = true;
    if (s.bulk) {
        send_fifo_.push_back(s.id);
        return;
    }
    // Ahead of the first bulk stream; the line holds at most the open
    // streams, which the peer's stream limit bounds.
    auto at = std::find_if(send_fifo_.begin(), send_fifo_.end(), [this](std::int64_t id) {
        const StreamState* other = stream(id);
        return other && other->bulk;
    });
    send_fifo_.insert(at, s.id);
}

// The first reset code stands, since a repeated call returns early. Dropped bytes leave the send
// window at once because no acknowledgement will release them.
void QuicConn::reset_stream(StreamState& s, std::uint64_t code) {
    if (s.send == SendPhase::ResetByUs || ended()) return;
    s.send = SendPhase::ResetByUs;
    release_unacknowledged(s.tx.clear());
    if (!s.transport_closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
}

void QuicConn::stop_stream(StreamState& s, std::uint64_t code) {
    if (s.recv == RecvPhase::Stopped) return;
    // Must be read before the phase is overwritten: a stream that was already finished or reset
    // needs no request to stop sending.
    const bool peer_may_send = s.recv == RecvPhase::Receiving;
    s.recv = RecvPhase::Stopped;
    const std::size_t dropped = s.rx.clear();
    if (ended()) return;
    if (!s.transport_closed && peer_may_send) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    // Unread bytes will never reach consumed, so their connection credit is returned here. Without
    // it the shared window would shrink for the other streams.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
}

// May destroy s through maybe_forget, so the caller must not touch it afterwards.
void QuicConn::release_half(StreamState& s) {
    if (s.app_halves > 0) --s.app_halves;
    maybe_forget(s);
}

// A stream goes once the application holds no half, the transport has closed it and, if the peer
// opened it, it has been accepted. When the connection has ended, the last two conditions are
// waived.
void QuicConn::maybe_forget(StreamState& s) {
    const bool remote = conn_ && !ngtcp2_conn_is_local_stream(conn_, s.id);
    if (s.app_halves > 0 || (remote && !s.accepted && !ended())) return;
    if (!s.transport_closed && !ended()) return;
    incoming_.erase(s.id);
    streams_.erase(s.id);  // s is gone from here on
}

// Lets the peer open one more stream. The flag makes this happen once, whichever of acceptance and
// transport close comes second.
void QuicConn::return_stream_credit(StreamState& s) {
    if (s.credit_returned || ended()) return;
    s.credit_returned = true;
    if (is_bidi(s.id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
}

int QuicConn::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len) {
    StreamState* s = stream(id);
    if (!s) return 0;
    // Nobody will read a stopped stream, so arriving bytes are credited to both windows straight
    // away.
    if (s->recv == RecvPhase::Stopped) {
        ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
        ngtcp2_conn_extend_max_offset(conn_, len);
    } else {
        s->rx.append(data, len);
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && s->recv == RecvPhase::Receiving)
            s->recv = RecvPhase::Finished;
    }
    s->signal->fire();
    return 0;
}

int QuicConn::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    StreamState* s = stream(id);
    if (!s) return 0;
    // The end of the acknowledged range is what counts: offset 1000 with length 200 acknowledges
    // up to 1200.
    const std::uint64_t released = s->tx.acknowledge_to(offset + len);
    bytes_acked_ += released;
    release_unacknowledged(released);
    return 0;
}

void QuicConn::shut_send(StreamState& s) {
    if (s.sending()) s.send = SendPhase::ShutByPeer;
    release_unacknowledged(s.tx.clear());
    s.signal->fire();
}

void QuicConn::release_unacknowledged(std::uint64_t n) {
    // Writers wait while the window is full; bytes leave it by acknowledgement
    // and by a stream's data being dropped (reset, stopped, closed), and
    // either must wake them.
    const std::uint64_t before = unacked_;
    unacked_ -= std::min(unacked_, n);
    // Fires just on the crossing from full to not full. With a window of 1000, going from 1200 to
    // 900 wakes the writers, while 900 to 700 does not, as nobody was held back.
    if (before >= host_.transport().send_window && unacked_ < host_.transport().send_window)
        signal_->fire();
}

int QuicConn::on_stream_open(std::int64_t id) {
    streams_.emplace(id, std::make_unique<StreamState>(id, host_.guard().make_signal()));
    incoming_.emplace(id, true);
    signal_->fire();
    return 0;
}

int QuicConn::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    StreamState* s = stream(id);
    if (!s) return 0;
    s->transport_closed = true;
    release_unacknowledged(s->tx.clear());
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
        if (s->recv == RecvPhase::Receiving) {
            s->recv = RecvPhase::ResetByPeer;
            s->rx_reset_code = code;
        }
        // The peer's STOP_SENDING has no callback of its own: its code comes here.
        if (s->send != SendPhase::ResetByUs && s->send != SendPhase::StoppedByPeer) {
            s->send = SendPhase::StoppedByPeer;
            s->tx_stop_code = code;
        }
    }
    // Until it is accepted, a closed stream still uses up the peer's stream limit, which bounds
    // how many can pile up in incoming_.
    if (s->accepted) return_stream_credit(*s);
    s->signal->fire();
    // Comes last because it may destroy the stream.
    maybe_forget(*s);
    return 0;
}

int QuicConn::on_stream_reset(std::int64_t id, std::uint64_t code) {
    StreamState* s = stream(id);
    if (!s) return 0;
    // A stream we stopped keeps that phase, so a reset answering our stop is not reported as the
    // peer's own.
    if (s->recv != RecvPhase::Stopped) {
        s->recv = RecvPhase::ResetByPeer;
        s->rx_reset_code = code;
    }
    const std::size_t dropped = s->rx.clear();
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    s->signal->fire();
    return 0;
}

int QuicConn::on_extend_local_streams() {
    signal_->fire();
    return 0;
}


}  // namespace kestavon::net::quic

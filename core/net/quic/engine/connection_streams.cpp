// The streams of a Connection: opening and accepting, reading and writing,
// credit, the phases of each side, and the transport's stream callbacks.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>

#include "net/quic/engine/connection.h"

namespace kestavon::net::quic {
namespace {

using Kind = StreamFailure::Kind;

// Bit 1 of a QUIC stream ID tells the kind: 5 (binary 101) has it clear and is bidirectional, 6
// (binary 110) has it set and is unidirectional.
bool is_bidi(std::int64_t id) {
    return (id & 0x2) == 0;
}

StreamFailure closed_stream() {
    return {Kind::ClosedStream, 0, {}};
}

}  // namespace

StreamFailure Connection::lost() const {
    return {Kind::ConnectionLost, 0, error_ ? error_->description() : std::string("Verbindung verloren")};
}

// The pointer survives other streams being added, since the map owns each state through a
// unique_ptr, but not maybe_forget erasing this one.
StreamState* Connection::stream(StreamId id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::optional<StreamId> Connection::open_stream(bool bidi) {
    if (!established()) return std::nullopt;
    std::int64_t id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) return std::nullopt;
    auto s = std::make_unique<StreamState>(id);
    // One count for each half the application must release before the state may go; a
    // unidirectional stream has only its sending half here.
    s->app_halves = bidi ? 2 : 1;
    streams_.emplace(id, std::move(s));
    return id;
}

// The map is ordered by ID, so streams of one kind come out in the order the peer numbered them.
// With 1, 3 and 5 waiting, asking for a unidirectional one skips 1 and takes 3.
std::optional<StreamId> Connection::take_incoming(bool bidi) {
    for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
        if (is_bidi(it->first) != bidi) continue;
        const std::int64_t id = it->first;
        incoming_.erase(it);
        StreamState* s = stream(id);
        if (!s) return std::nullopt;
        s->accepted = true;
        s->app_halves = bidi ? 2 : 1;
        // The stream closed while still waiting, when on_stream_close held its credit back for
        // want of an accept. Returning it only now keeps the peer from opening ever more streams
        // nobody takes.
        if (s->transport_closed) return_stream_credit(*s);
        return id;
    }
    return std::nullopt;
}

rt::Result<std::optional<std::size_t>, StreamFailure> Connection::read(StreamId id,
                                                                       std::span<std::uint8_t> buf) {
    using R = rt::Result<std::optional<std::size_t>, StreamFailure>;
    StreamState* s = stream(id);
    if (!s || s->recv == RecvPhase::Stopped) return R(rt::err(closed_stream()));
    // Buffered bytes come before any end or failure, so what arrived ahead of the FIN or the loss
    // of the connection can still be read.
    if (!s->rx.empty() && !buf.empty()) {
        const std::size_t n = s->rx.read(buf);
        consumed(*s, n);
        return R(std::optional<std::size_t>(n));
    }
    if (s->recv == RecvPhase::ResetByPeer)
        return R(rt::err(StreamFailure{Kind::Reset, s->rx_reset_code, {}}));
    // An empty buffer also yields 0, so only a 0 for a non-empty buffer means the end of the
    // stream.
    if (s->recv == RecvPhase::Finished || buf.empty()) return R(std::optional<std::size_t>(0));
    if (ended()) return R(rt::err(lost()));
    return R(std::optional<std::size_t>());
}

rt::Result<bool, StreamFailure> Connection::write(StreamId id, const rt::SharedBytes& data) {
    using R = rt::Result<bool, StreamFailure>;
    StreamState* s = stream(id);
    if (!s) return R(rt::err(closed_stream()));
    // Once finished, the stream only ever reports itself closed.
    if (s->send == SendPhase::StoppedByPeer && !s->send_done)
        return R(rt::err(StreamFailure{Kind::Stopped, s->tx_stop_code, {}}));
    // Tested after the peer's stop, so a known stop code is still reported once the connection has
    // ended.
    if (ended()) return R(rt::err(lost()));
    if (s->send_done || (s->send != SendPhase::Open && s->send != SendPhase::ShutByPeer))
        return R(rt::err(closed_stream()));
    if (s->send == SendPhase::ShutByPeer) return R(false);  // its code arrives when the stream closes
    if (data.empty()) return R(true);
    // The window is tested before adding, and data is taken whole, so one write may overshoot:
    // with a window of 100 and 99 outstanding, 50 bytes are accepted, making 149, and further
    // writes wait until the count drops below 100.
    if (unacked_ >= host_.transport().send_window) return R(false);
    unacked_ += data.size();
    s->tx.push(data);
    queue_send(*s);
    return R(true);
}

rt::Result<void, StreamFailure> Connection::finish(StreamId id) {
    StreamState* s = stream(id);
    if (!s || s->send_done || s->send == SendPhase::ResetByUs || s->send == SendPhase::Finishing ||
        s->send == SendPhase::FinSent)
        return rt::err(closed_stream());
    if (s->send == SendPhase::StoppedByPeer)
        return rt::err(StreamFailure{Kind::Stopped, s->tx_stop_code, {}});
    if (ended()) return rt::err(lost());
    // Set apart from the phase because a stream shut by the peer may still turn to StoppedByPeer;
    // this flag then makes write report it closed instead of stopped.
    s->send_done = true;
    // A stream the peer shut keeps its phase: the transport takes no FIN.
    if (s->send == SendPhase::Open) s->send = SendPhase::Finishing;
    queue_send(*s);
    return rt::ok<StreamFailure>();
}

void Connection::reset(StreamId id, std::uint64_t code) {
    StreamState* s = stream(id);
    // Does nothing after finish or an earlier reset, as both set send_done.
    if (!s || s->send_done) return;
    s->send_done = true;
    reset_stream(*s, code);
}

void Connection::stop(StreamId id, std::uint64_t code) {
    if (StreamState* s = stream(id)) stop_stream(*s, code);
}

void Connection::mark_bulk(StreamId id) {
    // Does not move a stream already in line, though ordinary streams queued later will go ahead
    // of it.
    if (StreamState* s = stream(id)) s->bulk = true;
}

rt::Result<bool, StreamFailure> Connection::handed_over(StreamId id) {
    StreamState* s = stream(id);
    // A stream whose state was forgotten has nothing left waiting here.
    if (!s) return true;
    if (ended()) return rt::err(lost());
    return s->handed_over() || !s->sending();
}

void Connection::release_recv(StreamId id) {
    StreamState* s = stream(id);
    if (!s) return;
    const bool unread = !s->rx.empty();
    if (s->recv == RecvPhase::Receiving || (s->recv == RecvPhase::Finished && unread)) {
        // Tells the peer to stop, and returns the credit of what was never read.
        stop_stream(*s, 0);
    } else if (s->recv == RecvPhase::ResetByPeer && unread) {
        stop_stream(*s, 0);
    }
    // Must come last: it may destroy the state s points to.
    release_half(*s);
}

void Connection::release_send(StreamId id) {
    StreamState* s = stream(id);
    if (!s) return;
    if (!s->send_done && s->send == SendPhase::Open && !ended()) {
        s->send_done = true;
        s->send = SendPhase::Finishing;
        queue_send(*s);
    }
    release_half(*s);
}

// Gives the peer flow-control credit for bytes the application has read, so credit follows reading
// rather than arrival and a slow reader holds the peer back.
void Connection::consumed(StreamState& s, std::size_t n) {
    if (n == 0 || !conn_ || ended()) return;
    // A closed stream needs no window of its own any more, but its bytes still count against the
    // connection's.
    if (!s.transport_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

void Connection::queue_send(StreamState& s) {
    // A stream stands in line at most once, however many writes it gets meanwhile.
    if (s.in_send_fifo || !s.has_pending_send()) return;
    s.in_send_fifo = true;
    if (s.bulk) {
        send_fifo_.push_back(s.id);
        return;
    }
    // Ahead of the first bulk stream; the line holds at most the open
    // streams, which the peer's stream limit bounds.
    auto at = std::find_if(send_fifo_.begin(), send_fifo_.end(), [this](std::int64_t id) {
        // The ID of a forgotten stream can still be in line, since maybe_forget leaves the line
        // alone, so the lookup may find nothing.
        const StreamState* other = stream(id);
        return other && other->bulk;
    });
    // With 4 and 8 ordinary and 12 bulk in line, a new ordinary stream 16 goes in before 12,
    // giving 4, 8, 16, 12. Without bulk streams this is the end of the line.
    send_fifo_.insert(at, s.id);
}

void Connection::reset_stream(StreamState& s, std::uint64_t code) {
    if (s.send == SendPhase::ResetByUs || ended()) return;
    s.send = SendPhase::ResetByUs;
    // Unsent and unacknowledged bytes leave the connection's count at once; otherwise they would
    // hold up writers on other streams.
    release_unacknowledged(s.tx.clear());
    if (!s.transport_closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
    send_changed(s);
}

void Connection::stop_stream(StreamState& s, std::uint64_t code) {
    if (s.recv == RecvPhase::Stopped) return;
    // Read before the phase is overwritten: a stream already finished or reset by the peer needs
    // no request to stop.
    const bool peer_may_send = s.recv == RecvPhase::Receiving;
    s.recv = RecvPhase::Stopped;
    const std::size_t dropped = s.rx.clear();
    if (ended()) return;
    if (!s.transport_closed && peer_may_send) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
    // Dropped bytes will never pass through consumed, so their connection credit is returned here;
    // 300 unread bytes widen the connection window by 300.
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
}

void Connection::release_half(StreamState& s) {
    if (s.app_halves > 0) --s.app_halves;
    maybe_forget(s);
}

// Erases the state once neither the application nor the transport needs it. Callers must not touch
// s afterwards.
void Connection::maybe_forget(StreamState& s) {
    const bool remote = conn_ && !ngtcp2_conn_is_local_stream(conn_, s.id);
    // On a live connection, a peer's stream not yet accepted is kept even when closed, so that
    // take_incoming can still hand it out with its data.
    if (s.app_halves > 0 || (remote && !s.accepted && !ended())) return;
    if (!s.transport_closed && !ended()) return;
    incoming_.erase(s.id);
    streams_.erase(s.id);  // s is gone from here on
}

// Lets the peer open one more stream of this kind. The flag makes it once per stream, as both
// accepting and closing can lead here.
void Connection::return_stream_credit(StreamState& s) {
    if (s.credit_returned || ended()) return;
    s.credit_returned = true;
    if (is_bidi(s.id)) {
        ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
}

void Connection::readable(StreamState& s) {
    // While an event for this stream is still queued, further changes add no second one.
    if (s.readable_queued) return;
    s.readable_queued = true;
    host_.emit({EventKind::Readable, id_, s.id});
}

void Connection::send_changed(StreamState& s) {
    if (s.send_changed_queued) return;
    s.send_changed_queued = true;
    host_.emit({EventKind::SendChanged, id_, s.id});
}

int Connection::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                    std::size_t len) {
    StreamState* s = stream(id);
    if (!s) return 0;
    if (s->recv == RecvPhase::Stopped) {
        // Data already under way when we stopped the stream still uses up both windows; dropping
        // it without returning the credit would slowly starve the connection.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
        ngtcp2_conn_extend_max_offset(conn_, len);
        return 0;
    }
    s->rx.append(data, len);
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) && s->recv == RecvPhase::Receiving)
        s->recv = RecvPhase::Finished;
    // Also reported for a FIN without data, so that a waiting reader learns of the end.
    readable(*s);
    return 0;
}

int Connection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    StreamState* s = stream(id);
    if (!s) return 0;
    // The end of the acknowledged range serves as a mark: offset 1000 with length 200 releases
    // everything kept below 1200. Only what the buffer reports as released is counted.
    const std::uint64_t released = s->tx.acknowledge_to(offset + len);
    bytes_acked_ += released;
    release_unacknowledged(released);
    return 0;
}

void Connection::shut_send(StreamState& s) {
    // A side that is no longer sending keeps its phase, and with it the outcome already recorded.
    if (s.sending()) s.send = SendPhase::ShutByPeer;
    release_unacknowledged(s.tx.clear());
    send_changed(s);
}

void Connection::release_unacknowledged(std::uint64_t n) {
    // Writers wait while the window is full; bytes leave it by acknowledgement
    // and by a stream's data being dropped (reset, stopped, closed), and
    // either must let them go on.
    const std::uint64_t before = unacked_;
    // Capped so the unsigned count stops at zero instead of wrapping.
    unacked_ -= std::min(unacked_, n);
    const std::uint64_t window = host_.transport().send_window;
    // Reports only the crossing from full to not full. With a window of 100, going from 120 to 90
    // emits the event; 120 to 110 or 90 to 60 does not.
    if (before >= window && unacked_ < window) emit(EventKind::WindowFreed);
}

int Connection::on_stream_open(std::int64_t id) {
    streams_.emplace(id, std::make_unique<StreamState>(id));
    // The new stream waits here, unaccepted, until take_incoming claims it.
    incoming_.emplace(id, true);
    emit(EventKind::StreamIncoming);
    return 0;
}

int Connection::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    StreamState* s = stream(id);
    if (!s) return 0;
    s->transport_closed = true;
    release_unacknowledged(s->tx.clear());
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
        // A side that already saw its FIN stays Finished, so complete data is not turned into a
        // reset. Bytes still buffered remain readable before the code is reported.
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
    // Streams we opened are never marked accepted, so they return no credit to the peer.
    if (s->accepted) return_stream_credit(*s);
    readable(*s);
    send_changed(*s);
    // Comes after both events because it may erase the stream.
    maybe_forget(*s);
    return 0;
}

int Connection::on_stream_reset(std::int64_t id, std::uint64_t code) {
    StreamState* s = stream(id);
    if (!s) return 0;
    if (s->recv != RecvPhase::Stopped) {
        s->recv = RecvPhase::ResetByPeer;
        s->rx_reset_code = code;
    }
    // A reset discards what was not yet read, so the next read reports the code. Only the
    // connection's credit is returned, as the peer sends nothing more on this stream.
    const std::size_t dropped = s->rx.clear();
    if (dropped > 0) ngtcp2_conn_extend_max_offset(conn_, dropped);
    readable(*s);
    return 0;
}

int Connection::on_extend_local_streams() {
    // Tells waiters that open_stream, which found the peer's limit used up, may now succeed.
    emit(EventKind::StreamCredit);
    return 0;
}

}  // namespace kestavon::net::quic

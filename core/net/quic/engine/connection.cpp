/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS without touching a socket: datagrams enter through
 * on_packet, time through on_expiry, and write_pass leaves outgoing packets in the host's outbox.
 * start() has to succeed before any of these, and attach() makes the host route the connection's
 * IDs to it. The phase goes from Handshaking to Established, then through Closing or Draining to
 * Closed, though finish() and discard() can jump to Closed from any earlier phase. The first error
 * recorded is kept as the reason for the end, except that discard() overwrites it.
 */
#include "net/quic/engine/connection.h"

#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "net/quic/engine/callbacks.h"

namespace kestavon::net::quic {
namespace {

// The key is the ID's raw bytes, not text; the explicit length keeps zero bytes inside an ID from
// cutting it short.
std::string cid_key(const ngtcp2_cid& cid) {
    return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

std::string reason_text(const ngtcp2_ccerr& e) {
    return std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen);
}

// The result points into `a` and is good only while `a` lives. The const_cast is needed because
// ngtcp2_addr holds a non-const pointer.
ngtcp2_addr addr_of(const Address& a) {
    return {const_cast<sockaddr*>(a.sa()), a.size()};
}

}  // namespace

Connection::Connection(ConnectionHost& host, ConnId id, Params params)
    : host_(host), id_(id), params_(std::move(params)) {}

// conn_ goes first because it holds tls_ as its native handle. Routes and reset-token watches at
// the host are not removed here; finish() and discard() do that, so an attached connection must
// have gone through one of them before.
Connection::~Connection() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

rt::Result<void, StartFailure> Connection::start(Timestamp now) {
    if (!ngtcp2_is_supported_version(params_.version))
        return rt::err(StartFailure{StartFailure::Kind::Version, std::to_string(params_.version)});
    if (!params_.tls ||
        params_.tls->role() != (params_.server ? TlsConfig::Role::Server : TlsConfig::Role::Client))
        return rt::err(StartFailure{StartFailure::Kind::TlsConfig, "no TLS configuration of this role"});
    const TransportConfig& t = host_.transport();
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // This fixes the clock: each later `now` must come from the same one and not run backwards,
    // since ngtcp2 computes its timers from the differences.
    settings.initial_ts = now;
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_rtt = nanos(t.initial_rtt);
    settings.max_tx_udp_payload_size = t.max_udp_payload;
    settings.pmtud_probes = t.mtu_probes.data();
    settings.pmtud_probeslen = t.mtu_probes.size();
    settings.handshake_timeout = nanos(t.handshake_timeout);
    // ngtcp2 1.11 counts lost packets nowhere an application can read; its
    // qlog reports each one as it is declared lost.
    settings.qlog_write = &ConnCallbacks::qlog_write;
    // Windows stay where they are; credit comes back only as the application reads.
    settings.max_window = t.receive_window;
    settings.max_stream_window = t.stream_receive_window;
    // Only a token the engine issued and verified reaches the transport: it
    // takes any token as proof of the address and lifts its limit on what
    // may be sent there.
    if (!params_.retry_token.empty()) {
        settings.token = params_.retry_token.data();
        settings.tokenlen = params_.retry_token.size();
        settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    } else if (params_.unproven_life) {
        // The shortest limit wins. With a handshake_timeout of 30 s, an unproven_life of 3 s and
        // an incoming_handshake of 10 s, a server connection without a token gets 3 s, and one
        // with a Retry token gets 10 s.
        settings.handshake_timeout = std::min(settings.handshake_timeout, nanos(*params_.unproven_life));
    }
    // A dialler may wait long for a far peer; a stranger that stalls our
    // side's handshake must not hold its place that long.
    if (params_.server)
        settings.handshake_timeout = std::min(settings.handshake_timeout, nanos(t.incoming_handshake));

    ngtcp2_transport_params tp;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = t.stream_receive_window;
    tp.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    tp.initial_max_stream_data_uni = t.stream_receive_window;
    tp.initial_max_data = t.receive_window;
    tp.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    tp.initial_max_streams_uni = t.max_concurrent_uni_streams;
    tp.max_idle_timeout = nanos(t.max_idle_timeout);
    tp.max_udp_payload_size = 1500;  // what one receive slot holds with room to spare
    if (params_.server) {
        // A server's params must carry original_dcid. The client compares it with the destination
        // ID of its very first Initial and gives up the handshake if they differ.
        tp.original_dcid = *params_.original_dcid;
        tp.original_dcid_present = 1;
        // After a Retry the client addresses its next Initial to the ID our Retry named as its
        // source, so initial_dcid is that ID. The client checks it against the Retry it received.
        if (!params_.retry_token.empty() && params_.initial_dcid) {
            tp.retry_scid = *params_.initial_dcid;
            tp.retry_scid_present = 1;
        }
        // Just a server may send this parameter. The token comes from the same host function as
        // those in on_new_cid, so every ID we issue has its token from one source.
        const auto token = host_.reset_token(params_.scid);
        std::memcpy(tp.stateless_reset_token, token.data(), token.size());
        tp.stateless_reset_token_present = 1;
    }

    const ngtcp2_path path{addr_of(host_.local()), addr_of(params_.remote), nullptr};
    const ngtcp2_callbacks& cb = params_.server ? ConnCallbacks::server() : ConnCallbacks::client();
    int rv = params_.server ? ngtcp2_conn_server_new(&conn_, &params_.dcid, &params_.scid, &path,
                                                     params_.version, &cb, &settings, &tp, nullptr, this)
                            : ngtcp2_conn_client_new(&conn_, &params_.dcid, &params_.scid, &path,
                                                     params_.version, &cb, &settings, &tp, nullptr, this);
    // The arguments are ours and valid: what remains is running out of memory.
    if (rv != 0) {
        // The destructor can still run on this object after the throw, and it deletes any conn_
        // that is not null.
        conn_ = nullptr;
        throw std::bad_alloc();
    }
    // Both fields must be filled before new_session, which passes the address of conn_ref_ on to
    // the TLS session. On failure below, conn_ stays set and the destructor frees it.
    conn_ref_.get_conn = &ConnCallbacks::get_conn;
    conn_ref_.user_data = this;
    auto session = params_.tls->new_session(&conn_ref_, &ConnCallbacks::verify_peer, params_.server_name);
    if (!session) {
        const bool name = session.error().kind == TlsConfig::SessionFailure::Kind::ServerName;
        return rt::err(StartFailure{name ? StartFailure::Kind::ServerName : StartFailure::Kind::TlsConfig,
                                    std::move(session).error().text});
    }
    tls_ = *session;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(t.keep_alive_interval));
    return rt::ok<StartFailure>();
}

// Routing is kept out of start(), so a connection that could not start has nothing to take back at
// the host.
void Connection::attach() {
    route_cid(cid_key(params_.scid));
    // A client's Initial may come again under the DCID it carried.
    if (params_.initial_dcid) route_cid(cid_key(*params_.initial_dcid));
}

void Connection::route_cid(std::string cid) {
    host_.route(cid, *this);
    // The list is what finish() and discard() go through to take the routes back; an ID routed
    // without being added here would stay routed after the end.
    cids_.push_back(std::move(cid));
}

// Brings the host's watch list in line with the reset tokens of the peer's IDs now in use. In the
// Closed phase the wanted list is empty, so the same call removes every watch, which finish() and
// discard() rely on.
void Connection::sync_peer_tokens() {
    std::vector<ResetToken> current;
    if (conn_ && phase_ != Phase::Closed) {
        // With a null array ngtcp2 just returns the count; the second call fills the array of that
        // size.
        const std::size_t n = ngtcp2_conn_get_active_dcid(conn_, nullptr);
        std::vector<ngtcp2_cid_token> tokens(n);
        ngtcp2_conn_get_active_dcid(conn_, tokens.data());
        for (const auto& t : tokens) {
            if (!t.token_present) continue;
            ResetToken token;
            std::memcpy(token.data(), t.token, token.size());
            current.push_back(token);
        }
    }
    if (current == peer_tokens_) return;
    // Old watches go before new ones are set. When the tokens change from A, B to B, C, the other
    // order could let the removal of B undo the watch just set for it.
    for (const auto& t : peer_tokens_) host_.unwatch_reset_token(t, *this);
    for (const auto& t : current) host_.watch_reset_token(t, *this);
    peer_tokens_ = std::move(current);
}

// Expects at least 16 readable bytes at `token`. A match ends the connection at once with no
// closing exchange, since a peer that sends a reset no longer has the state to take part in one.
// The comparison takes the same time wherever the bytes differ.
bool Connection::take_stateless_reset(const std::uint8_t* token) {
    if (!conn_ || ended()) return false;
    const std::size_t n = ngtcp2_conn_get_active_dcid(conn_, nullptr);
    std::vector<ngtcp2_cid_token> tokens(n);
    ngtcp2_conn_get_active_dcid(conn_, tokens.data());
    for (const auto& t : tokens) {
        if (t.token_present && sodium_memcmp(t.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
            reset_received_ = true;
            finish({ConnectionError::Kind::Reset, 0, ""});
            return true;
        }
    }
    return false;
}

// The address comes from ngtcp2's current path, which can move away from the one dialled or first
// seen; params_.remote serves until conn_ exists.
Address Connection::remote() const {
    if (!conn_) return params_.remote;
    const ngtcp2_addr& a = ngtcp2_conn_get_path(conn_)->remote;
    return Address::from(a.addr, a.addrlen);
}

ConnectionReadings Connection::readings() const {
    // After the end the snapshot taken in finish() or discard() is returned, so the last figures
    // stay available.
    if (!conn_ || phase_ == Phase::Closed) return final_readings_;
    ngtcp2_conn_info info;
    ngtcp2_conn_get_conn_info(conn_, &info);
    ConnectionReadings r;
    r.rtt = std::chrono::nanoseconds(info.smoothed_rtt);
    // ngtcp2 keeps UINT64_MAX here until there is a first sample; it is reported as 0.
    r.min_rtt = std::chrono::nanoseconds(info.min_rtt == UINT64_MAX ? 0 : info.min_rtt);
    r.cwnd = info.cwnd;
    r.bytes_in_flight = info.bytes_in_flight;
    r.packets_sent = packets_sent_;
    r.packets_lost = packets_lost_;
    r.latest_rtt = std::chrono::nanoseconds(info.latest_rtt);
    r.bytes_acked = bytes_acked_;
    return r;
}

std::size_t Connection::buffered_bytes() const {
    std::size_t n = 0;
    for (const auto& [id, s] : streams_) n += s->rx.size();
    return n;
}

std::vector<std::vector<std::uint8_t>> Connection::peer_certificates() const {
    if (!tls_) return {};
    return net::peer_certificates(tls_);
}

std::string Connection::negotiated_alpn() const {
    gnutls_datum_t proto{};
    // Empty until a protocol has been agreed. The name is copied because the datum points into the
    // session's memory.
    if (!tls_ || gnutls_alpn_get_selected_protocol(tls_, &proto) < 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

// --- packets and timers ---

void Connection::on_packet(const Address& from, const std::uint8_t* data, std::size_t len, Timestamp now) {
    if (phase_ == Phase::Closing) {
        // The peer has not seen our close yet: say it again, at most once per
        // millisecond so a chatty peer cannot make us flood.
        if (!close_packet_.empty() && now - last_close_resend_ > 1'000'000) {
            last_close_resend_ = now;
            host_.outbox().push(close_packet_.data(), close_packet_.size(), from);
        }
        return;
    }
    // In Draining and Closed the packet is ignored without an answer; a draining side has to stay
    // silent.
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    const ngtcp2_path path{addr_of(host_.local()), addr_of(from), nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now);
    switch (rv) {
        case 0:
            // Only a read that returned 0 moves the silence deadline, so discarded datagrams
            // cannot keep a connection alive.
            last_rx_ = now;
            // New connection IDs of the peer come with its packets.
            sync_peer_tokens();
            return;
        case NGTCP2_ERR_DISCARD_PKT: return;
        case NGTCP2_ERR_DRAINING:
            // ngtcp2 reports draining both for a stateless reset and for the peer's close.
            // on_stateless_reset has set the flag during the read above if it was a reset, and
            // then there is no close frame to take a reason from.
            if (reset_received_) {
                finish({ConnectionError::Kind::Reset, 0, ""});
            } else {
                enter_draining(now);
            }
            return;
        case NGTCP2_ERR_CLOSING: return;
        // ngtcp2 asks here for the connection to be dropped without a close packet, hence finish()
        // and not fail_local().
        case NGTCP2_ERR_DROP_CONN: finish({ConnectionError::Kind::LocallyClosed, 0, ""}); return;
        case NGTCP2_ERR_RETRY:
            // Only a server's first packet gets this: the client must prove
            // its address first.
            wants_retry_ = true;
            discard();
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            finish({ConnectionError::Kind::VersionMismatch, 0, ""});
            return;
        default: fail_local(rv, now); return;
    }
}

// Tells when on_expiry is next due. Once the connection is ending just the close deadline counts,
// because ngtcp2's own timers are no longer served.
Timestamp Connection::expiry() const {
    if (phase_ == Phase::Closed) return kNever;
    if (ended()) return close_deadline_;
    return std::min(ngtcp2_conn_get_expiry(conn_), silence_deadline());
}

void Connection::on_expiry(Timestamp now) {
    if (phase_ == Phase::Closed) return;
    if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
        // error_ was set on entering either phase, so the connection ends with that reason; the
        // fallback covers an empty one.
        if (now >= close_deadline_)
            finish(error_.value_or(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""}));
        return;
    }
    if (now >= silence_deadline()) {
        finish({ConnectionError::Kind::TimedOut, 0, ""});
        return;
    }
    // A wake-up that comes too early does nothing, so calling this at any time is harmless.
    if (now < ngtcp2_conn_get_expiry(conn_)) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) fail_local(rv, now);
}

// Fills datagrams until there is nothing to send, ngtcp2 holds back or the packet limit is
// reached. Each turn of the loop offers one stream's data, and a packet may gather data from
// several turns before it is complete.
void Connection::write_pass(Timestamp now) {
    if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
    const std::size_t max_payload =
        std::max<std::size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), 1200);
    // Room for the largest datagram we would send: ngtcp2 keeps ordinary
    // packets to what the path has shown it carries, and only a path MTU
    // probe (larger) needs the rest. With room for ordinary packets alone no
    // probe was ever written, and every packet stayed at 1200 bytes.
    const std::size_t room = std::max(max_payload, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    // The send quantum is turned into packets: 12000 bytes at 1200 each give 10. A quantum below
    // one packet still gives 1, so sending cannot stall, and 64 caps a single connection's share
    // of a pass.
    const std::size_t max_packets =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_payload, 1, 64);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::size_t next = 0;  // position in send_fifo_; blocked streams are stepped over
    std::size_t packets = 0;
    ngtcp2_vec vec[16];
    Outbox& out = host_.outbox();
    for (;;) {
        std::uint8_t* buf = out.slot(room);
        StreamState* s = nullptr;
        // Finds the next stream that has something to send. Entries of vanished or emptied streams
        // are removed on the way, and clearing in_send_fifo lets a stream be queued again later.
        while (next < send_fifo_.size()) {
            s = stream(send_fifo_[next]);
            if (s && s->has_pending_send()) break;
            if (s) s->in_send_fifo = false;
            send_fifo_.erase(send_fifo_.begin() + static_cast<std::ptrdiff_t>(next));
            s = nullptr;
        }
        // With no stream left the call is made with ID -1, which lets ngtcp2 write
        // acknowledgements and other control frames, or complete a packet begun in an earlier
        // turn.
        std::int64_t sid = -1;
        std::size_t vcnt = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        std::uint64_t offered = 0;
        if (s) {
            sid = s->id;
            vcnt = s->tx.unsent(vec, std::size(vec));
            for (std::size_t i = 0; i < vcnt; ++i) offered += vec[i].len;
            // The end of the stream may be announced only if all that is unsent fits in the 16
            // pieces of vec. If more remains, FIN has to wait for a later turn, or the stream
            // would be cut short.
            if (s->send == SendPhase::Finishing && offered == s->tx.unsent_size())
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        // -1 means no stream frame was written, while 0 is a real result, as for a FIN without
        // data. That is why the test below is >= 0, and it comes before the check of n because
        // ngtcp2 also takes data when it returns NGTCP2_ERR_WRITE_MORE.
        ngtcp2_ssize ndatalen = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, room, &ndatalen, flags, sid, vec, vcnt, now);
        if (s && ndatalen >= 0) {
            s->tx.advance(static_cast<std::uint64_t>(ndatalen));
            // FIN went out only if all offered bytes were taken. If 1100 of 5000 fit, the stream
            // stays Finishing and FIN is offered again with the remaining 3900.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == offered)
                s->send = SendPhase::FinSent;
            // A writer waiting for its data to leave our side goes on now.
            if (s->handed_over()) send_changed(*s);
        }
        if (n < 0) {
            // The packet still has room and is unfinished, so nothing is committed and the next
            // turn goes on filling it.
            if (n == NGTCP2_ERR_WRITE_MORE) continue;
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // Flow control holds this stream back. It keeps its place in the queue for the
                // next pass, which starts at position 0 again, while the streams behind it get
                // their turn now.
                ++next;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (s) {
                    s->in_send_fifo = false;
                    shut_send(*s);
                }
                send_fifo_.erase(send_fifo_.begin() + static_cast<std::ptrdiff_t>(next));
                continue;
            }
            fail_local(static_cast<int>(n), now);
            return;
        }
        // Nothing to send, or congestion control or pacing does not allow more now.
        if (n == 0) break;
        out.commit(static_cast<std::size_t>(n), Address::from(ps.path.remote.addr, ps.path.remote.addrlen));
        ++packets_sent_;
        if (++packets >= max_packets) break;
    }
    // Pacing is worked out from what this pass sent, and ngtcp2_conn_get_expiry then says when the
    // next packets may go.
    ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

// --- ending ---

void Connection::fail_local(int liberr, Timestamp now) {
    // Both timeouts end without a close packet, since the peer has stopped answering.
    if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish({ConnectionError::Kind::TimedOut, 0, ""});
        return;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    std::string reason;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        // on_verify_peer leaves its reason in tls_refusal_, which says more than the alert's name.
        // The error code becomes 0x100 plus the alert, so alert 42 is reported as 298.
        reason = tls_refusal_;
        if (reason.empty()) {
            const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
            reason = name != nullptr ? name : "TLS handshake failed";
        }
        ngtcp2_ccerr_set_tls_alert(&ccerr, alert, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                   reason.size());
    } else {
        reason = ngtcp2_strerror(liberr);
        ngtcp2_ccerr_set_liberr(&ccerr, liberr, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                reason.size());
    }
    // The reason is copied, not moved, because ccerr still points at the string's bytes while the
    // close packet is being written.
    enter_closing({ConnectionError::Kind::TransportError, ccerr.error_code, reason}, now, true, &ccerr);
}

void Connection::close_application(std::uint64_t code, std::string_view reason, Timestamp now) {
    if (ended()) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    // The code and reason go to the peer alone; on our side the end is recorded as LocallyClosed
    // with code 0.
    enter_closing({ConnectionError::Kind::LocallyClosed, 0, ""}, now, true, &ccerr);
}

// Sends nothing and also cuts short a Closing or Draining wait; in that case the error recorded
// earlier stays and `why` is ignored.
void Connection::abandon(ConnectionError why) {
    if (phase_ != Phase::Closed) finish(std::move(why));
}

// Discards an incoming connection that is still in its handshake and has not been delivered.
// Returns false, changing nothing, for any other.
bool Connection::drop_unfinished() {
    if (!params_.server || phase_ != Phase::Handshaking || delivered) return false;
    discard();
    return true;
}

void Connection::enter_closing(ConnectionError why, Timestamp now, bool send_close,
                               const ngtcp2_ccerr* ccerr) {
    if (!error_) error_ = std::move(why);
    if (send_close && conn_) {
        std::vector<std::uint8_t> buf(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_ssize n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), ccerr, now);
        // The packet is kept so that on_packet can repeat it byte for byte. If none could be
        // written, close_packet_ stays empty and the connection finishes below.
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            close_to_ = Address::from(ps.path.remote.addr, ps.path.remote.addrlen);
            host_.outbox().push(buf.data(), buf.size(), close_to_);
            close_packet_ = std::move(buf);
            last_close_resend_ = now;
        }
    }
    if (close_packet_.empty()) {
        // Nothing could be said (no keys yet): nothing to linger for.
        finish(*error_);
        return;
    }
    phase_ = Phase::Closing;
    close_deadline_ = closing_deadline(now);
    end_streams();
    host_.connection_ready(*this);
}

// The peer has closed, so we send no more and merely wait out the deadline while late packets are
// ignored.
void Connection::enter_draining(Timestamp now) {
    if (!error_) error_ = peer_close_error();
    phase_ = Phase::Draining;
    close_deadline_ = closing_deadline(now);
    end_streams();
    host_.connection_ready(*this);
}

// The order matters: readings() must run before the phase is Closed, after which it would return
// the old final_readings_, and sync_peer_tokens() must run after it, to drop all watches.
// connection_gone comes last, when no route or watch leads here any more.
void Connection::finish(ConnectionError why) {
    if (phase_ == Phase::Closed) return;
    if (!error_) error_ = std::move(why);
    final_readings_ = readings();
    phase_ = Phase::Closed;
    end_streams();
    host_.connection_ready(*this);
    for (const auto& cid : cids_) host_.unroute(cid, *this);
    sync_peer_tokens();
    host_.connection_gone(*this);
}

// Tears down like finish() but without connection_ready; it serves connections that are to vanish,
// such as one whose client must first answer a Retry.
void Connection::discard() {
    if (phase_ == Phase::Closed) return;
    error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, 0, ""};
    final_readings_ = readings();
    phase_ = Phase::Closed;
    end_streams();
    for (const auto& cid : cids_) host_.unroute(cid, *this);
    sync_peer_tokens();
    host_.connection_gone(*this);
}

// Moved by received packets alone: with a last packet at 10 s and an idle timeout of 30 s it
// stands at 40 s, however much we send meanwhile. Before Established the handshake timeout applies
// instead.
Timestamp Connection::silence_deadline() const {
    if (phase_ != Phase::Established || !last_rx_) return kNever;
    return *last_rx_ + nanos(host_.transport().max_idle_timeout);
}

Timestamp Connection::closing_deadline(Timestamp now) const {
    // Three probe timeouts, as QUIC asks for both closing and draining: a PTO of 50 ms gives 150
    // ms.
    return now + 3 * ngtcp2_conn_get_pto(conn_);
}

ConnectionError Connection::peer_close_error() const {
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
    if (e->type == NGTCP2_CCERR_TYPE_APPLICATION)
        return {ConnectionError::Kind::ApplicationClosed, e->error_code, reason_text(*e)};
    return {ConnectionError::Kind::ConnectionClosed, e->error_code, reason_text(*e)};
}

// Drops what was queued or unacknowledged, as it can no longer arrive. Received bytes are left
// alone here. It can run twice, on closing and again in finish(), and the second time finds the
// queues already empty.
void Connection::end_streams() {
    for (auto& [id, s] : streams_) release_unacknowledged(s->tx.clear());
    send_fifo_.clear();
    emit(EventKind::Ended);
}

// --- callbacks ---

int Connection::on_handshake_completed() {
    // For a server, completion means the client's side of the TLS handshake has been checked. A
    // client changes nothing yet and waits for on_handshake_confirmed.
    if (params_.server) {
        phase_ = Phase::Established;
        host_.connection_ready(*this);
    }
    return 0;
}

int Connection::on_handshake_confirmed() {
    // The dialling side's TLS finishes before the server has judged our
    // certificate; only the server's HANDSHAKE_DONE says it accepted us.
    if (!params_.server && phase_ == Phase::Handshaking) {
        phase_ = Phase::Established;
        emit(EventKind::Established);
    }
    return 0;
}

void Connection::on_qlog(std::string_view records) {
    // The event's name as ngtcp2 writes it; one record per lost packet.
    static constexpr std::string_view kLost = "\"name\":\"recovery:packet_lost\"";
    // Each record (JSON text sequences: a record separator, then the event)
    // starts with its time and name; every packet sent and received has one,
    // often hundreds of bytes of frames long. Only each record's head is
    // searched, the rest skipped to the next separator: searching all of it
    // took 7 % of a bulk transfer's CPU on each side.
    constexpr std::size_t kHead = 96;
    const char* at = records.data();
    const char* const end = at + records.size();
    while (at < end) {
        const std::size_t head = std::min<std::size_t>(kHead, static_cast<std::size_t>(end - at));
        if (std::string_view(at, head).find(kLost) != std::string_view::npos) ++packets_lost_;
        // The search starts one byte on, or it would find the separator at `at` again and never
        // advance. For records at 0 and 400, bytes 0 to 95 are searched and the loop jumps to 400.
        const void* next = std::memchr(at + 1, '\x1e', static_cast<std::size_t>(end - at - 1));
        if (!next) break;
        at = static_cast<const char*>(next);
    }
}

// The ID is random and its reset token is derived from it by the host. It is routed before ngtcp2
// announces it, so the peer's first packet to it finds this connection.
int Connection::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    randombytes_buf(cid->data, cidlen);
    cid->datalen = cidlen;
    const auto t = host_.reset_token(*cid);
    std::memcpy(token, t.data(), t.size());
    route_cid(cid_key(*cid));
    return 0;
}

int Connection::on_remove_cid(const ngtcp2_cid* cid) {
    const std::string key = cid_key(*cid);
    host_.unroute(key, *this);
    // Forgotten here too, so that finish() does not unroute it a second time.
    cids_.erase(std::remove(cids_.begin(), cids_.end(), key), cids_.end());
    return 0;
}

int Connection::on_stateless_reset() {
    // Only noted here, because ngtcp2 is still in the middle of reading the packet; on_packet ends
    // the connection once that call has returned.
    reset_received_ = true;
    return 0;
}

int Connection::on_verify_peer(gnutls_session_t session) {
    // The verdict goes back to GnuTLS, and the text left in tls_refusal_ is what fail_local later
    // reports and sends to the peer.
    return judge_peer_certificates(session, params_.tls->verifier(), tls_refusal_);
}

}  // namespace kestavon::net::quic

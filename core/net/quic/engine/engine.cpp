/*
 * Turns arriving datagrams, passing time and application commands into calls on Connection
 * objects, and gathers what they want sent. A datagram is matched by connection ID first; a
 * stranger goes on to the incoming-handshake or the unknown-packet path. Nearly every change ends
 * in touch(), which queues the connection for the next write(); that pass lets it write, moves its
 * timer and frees the finished ones. Connections call back through the ConnectionHost methods to
 * update the routing tables, events and counts. Work is queued by ConnId and looked up again when
 * served, so an entry may outlive its connection.
 */
#include "net/quic/engine/engine.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace kestavon::net::quic {
namespace {

// Each ID gets the full kCidLen bytes, because on_datagram() has to assume that length for short
// headers, which do not carry one.
ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    randombytes_buf(cid.data, kCidLen);
    return cid;
}

// The shortest QUIC packet that can reach us: a short header with one of our
// connection IDs. Anything shorter is dropped before any parsing.
constexpr std::size_t kMinPacket = 1 + kCidLen;

// One bit per event kind in a connection's queued_events, so a kind's value has to stay below 32.
std::uint32_t bit(EventKind k) {
    return 1u << static_cast<unsigned>(k);
}

// These kinds are tracked by flags on the stream, since one connection may have them pending for
// several streams at once; the others share the connection's bit set.
bool stream_event(EventKind k) {
    return k == EventKind::Readable || k == EventKind::SendChanged;
}

StreamFailure no_connection() {
    return {StreamFailure::Kind::ConnectionLost, 0, "connection lost"};
}

// Stands in as the error of an id that is not in the table, and is the reason given when the
// endpoint itself ends a connection.
ConnectionError forgotten() {
    return {ConnectionError::Kind::LocallyClosed, 0, ""};
}

}  // namespace

// The later initializers read transport_ and limits_, the members, since the transport parameter
// has been moved from by then. They rely on both being declared ahead of handshakes_ and
// pushed_out_.
Engine::Engine(Address local, std::shared_ptr<const TlsConfig> server_tls,
               std::shared_ptr<const TransportConfig> transport, EngineLimits limits)
    : local_(local),
      server_tls_(std::move(server_tls)),
      transport_(std::move(transport)),
      limits_(limits),
      validation_(limits.validation),
      handshakes_(transport_->incoming_handshakes_per_address),
      pushed_out_(limits_.pushed_out_memory, transport_->retry_token_life),
      resets_(limits.reset_burst, limits.resets_per_second) {
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
    randombytes_buf(token_secret_.data(), token_secret_.size());
    TokenHash hash{};
    randombytes_buf(hash.key.data(), hash.key.size());
    // The hash cannot be changed on an existing map, so a new one with 16 buckets replaces it
    // while it is still empty.
    reset_tokens_ = decltype(reset_tokens_)(16, hash);
}

Engine::~Engine() {
    // The connections go without calling back: the tables they would update
    // go with them.
    by_cid_.clear();
    // This table holds plain pointers to connections, so it is emptied before conns_ frees them.
    reset_tokens_.clear();
    conns_.clear();
    // sodium_memzero is used because a plain memset just before the object dies may be optimized
    // away.
    sodium_memzero(reset_secret_.data(), reset_secret_.size());
    sodium_memzero(token_secret_.data(), token_secret_.size());
}

// --- input ---

void Engine::on_datagram(std::span<const std::uint8_t> d, const Address& from, Timestamp now) {
    if (d.size() < kMinPacket) return;
    ngtcp2_version_cid vc{};
    // kCidLen is used for short headers; long headers state their own length. The IDs in vc point
    // into d, so they are good only while the datagram is.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data(), d.size(), kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(d.size(), from, vc);
        return;
    }
    if (rv != 0) return;
    const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    // Known connections come before the closed_ check, so one that is still closing keeps
    // receiving its peer's packets after close_all().
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
        Connection& conn = *it->second;
        conn.on_packet(from, d.data(), d.size(), now);
        touch(conn);
        return;
    }
    // The top bit marks a long header. For an ID we do not know, only an Initial can start a
    // connection; other long packets are dropped without an answer.
    if (d[0] & 0x80) {
        if (closed_) return;
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, d.data(), d.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
        accept_initial(d, from, hd, now);
        return;
    }
    // A packet whose fixed bit is clear is not QUIC: no answer.
    if (!(d[0] & 0x40)) return;
    answer_unknown_short(d, from, vc.dcid, vc.dcidlen, now);
}

void Engine::on_expiry(Timestamp now) {
    std::vector<ConnId> due;
    // The set is ordered by time, then id, so the walk stops at the first future entry: with
    // timers at 5, 8 and 12 and now at 8, the first two run. The entries stay until rearm() moves
    // them, so a write() has to follow before the next call.
    for (auto it = timers_.begin(); it != timers_.end() && it->first <= now; ++it) due.push_back(it->second);
    for (ConnId id : due) {
        if (Connection* c = find(id)) {
            c->on_expiry(now);
            touch(*c);
        }
    }
}

// --- output ---

void Engine::write(Timestamp now) {
    // A pass may touch more connections (none today), so take the list first.
    std::vector<ConnId> touched;
    // Swapping leaves touched_ empty, so connections marked during the pass collect there instead
    // of growing the list being walked.
    touched.swap(touched_);
    written_.clear();
    for (ConnId id : touched) {
        Connection* c = find(id);
        if (!c) continue;
        // Cleared before the pass, not after: a change made by write_pass() can then mark the
        // connection again and is not lost.
        c->touched = false;
        c->write_pass(now);
        rearm(*c);
        written_.push_back(id);
    }
    // A connection touched while writing (it failed and closed) is re-armed
    // too, and one that went is forgotten.
    for (ConnId id : touched_)
        if (Connection* c = find(id)) rearm(*c);
    // Comes last, when no loop here still holds a Connection pointer.
    reap();
}

Timestamp Engine::next_expiry() const {
    return timers_.empty() ? kNever : timers_.begin()->first;
}

// Taking an event clears its queued mark, so a change after this point queues a fresh one. If the
// connection or stream has gone there is no mark to clear, and the event is still returned.
std::optional<Event> Engine::next_event() {
    if (events_.empty()) return std::nullopt;
    const Event e = events_.front();
    events_.pop_front();
    if (e.kind == EventKind::AcceptReady) {
        accept_ready_queued_ = false;
    } else if (Connection* c = find(e.conn)) {
        if (!stream_event(e.kind)) {
            c->queued_events &= ~bit(e.kind);
        } else if (StreamState* s = c->stream(e.stream)) {
            if (e.kind == EventKind::Readable) s->readable_queued = false;
            if (e.kind == EventKind::SendChanged) s->send_changed_queued = false;
        }
    }
    return e;
}

std::optional<std::string> Engine::next_notice() {
    if (notices_.empty()) return std::nullopt;
    std::string n = std::move(notices_.front());
    notices_.pop_front();
    return n;
}

// Drops an event whose like is already waiting: three of one connection-level kind before the
// driver drains leave one in the queue. Stream events pass straight through, as their marks are
// kept on the stream. An event for an id not in the table is queued unmarked.
void Engine::emit(const Event& e) {
    if (e.kind == EventKind::AcceptReady) {
        if (accept_ready_queued_) return;
        accept_ready_queued_ = true;
    } else if (!stream_event(e.kind)) {
        Connection* c = find(e.conn);
        if (c) {
            if (c->queued_events & bit(e.kind)) return;
            c->queued_events |= bit(e.kind);
        }
    }
    events_.push_back(e);
}

// --- bookkeeping ---

Connection* Engine::find(ConnId id) const {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
}

// The flag keeps a connection from being listed twice, however many changes it sees between two
// writes.
void Engine::touch(Connection& conn) {
    if (conn.touched) return;
    conn.touched = true;
    touched_.push_back(conn.id());
}

// armed_at must equal the time under which the connection stands in timers_, or kNever when it has
// no entry, because the old entry is found by that value. Going from 100 to 250 erases {100, id}
// and inserts {250, id}.
void Engine::rearm(Connection& conn) {
    const Timestamp at = conn.expiry();
    if (at == conn.armed_at) return;
    if (conn.armed_at != kNever) timers_.erase({conn.armed_at, conn.id()});
    conn.armed_at = at;
    if (at != kNever) timers_.insert({at, conn.id()});
}

void Engine::reap() {
    std::vector<ConnId> dead;
    dead.swap(dead_);
    for (ConnId id : dead) {
        auto it = conns_.find(id);
        // The same id may have been queued twice; the second finds nothing.
        if (it == conns_.end()) continue;
        Connection& c = *it->second;
        // The timer entry goes first, while armed_at can still be read.
        if (c.armed_at != kNever) timers_.erase({c.armed_at, id});
        conns_.erase(it);
    }
}

// --- ConnectionHost ---

ResetToken Engine::reset_token(const ngtcp2_cid& cid) const {
    // The token is derived from the secret and the ID, so the same ID gives the same token for
    // this engine's whole life and none need be stored.
    ResetToken token{};
    ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(),
                                                 &cid);
    return token;
}

ResetToken Engine::reset_token_for(std::span<const std::uint8_t> cid) const {
    ngtcp2_cid c{};
    // An ID longer than ngtcp2's buffer is cut to fit: 24 bytes become 20.
    c.datalen = std::min(cid.size(), sizeof(c.data));
    std::memcpy(c.data, cid.data(), c.datalen);
    return reset_token(c);
}

void Engine::route(std::string_view cid, Connection& conn) {
    if (cid.empty()) return;
    // The newest owner of an ID wins. The pointer is borrowed, so the entry must be gone before
    // the connection is freed.
    by_cid_.insert_or_assign(std::string(cid), &conn);
}

void Engine::unroute(std::string_view cid, const Connection& conn) {
    auto it = by_cid_.find(cid);
    // The owner is compared because the ID may have been routed to another connection since, whose
    // entry must stay.
    if (it != by_cid_.end() && it->second == &conn) by_cid_.erase(it);
}

std::size_t Engine::TokenHash::operator()(const ResetToken& token) const {
    // The hash is written straight into h and reads the whole key, so both sizes are checked at
    // compile time.
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == sizeof(std::uint64_t));
    std::uint64_t h = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), token.data(), token.size(), key.data());
    return static_cast<std::size_t>(h);
}

void Engine::watch_reset_token(const ResetToken& token, Connection& conn) {
    // Two connections may watch the same token, which is why the table is a multimap.
    reset_tokens_.emplace(token, &conn);
}

void Engine::unwatch_reset_token(const ResetToken& token, const Connection& conn) {
    // Removes one entry per call, so each watch needs its own unwatch.
    for (auto [it, end] = reset_tokens_.equal_range(token); it != end; ++it) {
        if (it->second == &conn) {
            reset_tokens_.erase(it);
            return;
        }
    }
}

void Engine::connection_ready(Connection& conn) {
    validation_.settled(conn.id());
    settle_handshake(conn);
    // delivered guards against a second place in the accept queue. It also moves the duty of
    // lowering pending_incoming_ from connection_gone() to take_accepted(), so each place is given
    // back once. exposed keeps the connection in the table while it waits.
    if (conn.server() && !conn.delivered) {
        conn.delivered = true;
        conn.exposed = true;
        accept_queue_.push_back(conn.id());
        emit({EventKind::AcceptReady, conn.id(), -1});
    }
}

void Engine::settle_handshake(Connection& conn) {
    handshakes_.settled(conn.id());
    // The notice is allowed again only once the table is below half the limit, under 32 for the
    // default 64, so a count hovering near the top does not repeat it.
    if (handshakes_.size() < limits_.max_pending_incoming / 2) noted_table_full_ = false;
}

void Engine::connection_gone(Connection& conn) {
    validation_.settled(conn.id());
    settle_handshake(conn);
    // One that was never offered to accept (it wanted a Retry, or made room)
    // frees its place here.
    if (conn.server() && !conn.delivered && pending_incoming_ > 0) --pending_incoming_;
    if (live_ > 0) --live_;
    emit({EventKind::Gone, conn.id(), -1});
    // One the application knows and has not released stays, so that its error and unread data can
    // still be asked for; release() queues it later.
    if (!conn.exposed || conn.released) dead_.push_back(conn.id());
    touch(conn);
}

// --- the endpoint ---

rt::Result<Engine::PreparedDial, ConnectError> Engine::prepare_dial(const Address& remote,
                                                                    std::shared_ptr<const TlsConfig> tls,
                                                                    const char* server_name, Timestamp now) const {
    // The socket has one address family, so an IPv6 remote on an IPv4 socket is refused here, as
    // is port 0.
    if (remote.port() == 0 || (!remote.is_v4() && !remote.is_v6()) || remote.is_v4() != local_.is_v4())
        return rt::err(ConnectError{ConnectError::Kind::InvalidRemoteAddress, remote.text()});
    Connection::Params p;
    p.server = false;
    // The client makes up the first destination ID; the server replaces it with one of its own in
    // its reply.
    p.dcid = random_cid();
    p.scid = random_cid();
    p.remote = remote;
    p.tls = std::move(tls);
    p.server_name = server_name;
    // The id comes from an atomic counter, which lets dials be built on several threads. A dial
    // that fails leaves a gap in the numbering.
    auto conn = std::make_unique<Connection>(host(), next_id(), std::move(p));
    if (auto r = conn->start(now); !r) {
        switch (r.error().kind) {
            case StartFailure::Kind::ServerName:
                return rt::err(ConnectError{ConnectError::Kind::InvalidServerName, r.error().text});
            case StartFailure::Kind::Version:
                return rt::err(ConnectError{ConnectError::Kind::UnsupportedVersion, r.error().text});
            case StartFailure::Kind::TlsConfig:
                return rt::err(ConnectError{ConnectError::Kind::NoDefaultClientConfig, r.error().text});
        }
    }
    return PreparedDial(std::move(conn));
}

ConnId Engine::start_dial(PreparedDial dial) {
    Connection& c = *dial.conn_;
    const ConnId id = c.id();
    c.exposed = true;
    // The connection enters the table and the live count before attach() and abandon(), since
    // emit() looks it up by id and connection_gone() lowers the count.
    conns_.emplace(id, std::move(dial.conn_));
    ++live_;
    c.attach();
    // A dial may have been prepared before close_all() and started after it; it still gets an id,
    // whose error() then explains the end.
    if (closed_) c.abandon(forgotten());
    touch(c);
    return id;
}

rt::Result<ConnId, ConnectError> Engine::connect(const Address& remote, std::shared_ptr<const TlsConfig> tls,
                                                 const char* server_name, Timestamp now) {
    if (closed_) return rt::err(ConnectError{ConnectError::Kind::EndpointStopping, ""});
    auto dial = prepare_dial(remote, std::move(tls), server_name, now);
    if (!dial) return rt::err(std::move(dial).error());
    return start_dial(std::move(*dial));
}

std::optional<ConnId> Engine::take_accepted() {
    if (accept_queue_.empty()) return std::nullopt;
    const ConnId id = accept_queue_.front();
    accept_queue_.pop_front();
    // A finished handshake holds its pending place until it is taken here, so a slow accept loop
    // counts against the limit too.
    if (pending_incoming_ > 0) --pending_incoming_;
    return id;
}

void Engine::close_all(std::uint64_t code, std::string_view reason, Timestamp now) {
    closed_ = true;
    for (auto& [id, c] : conns_) {
        // Ending a connection puts it in dead_ at most and leaves conns_ alone, so the loop stays
        // valid.
        c->close_application(code, reason, now);
        touch(*c);
    }
}

void Engine::drop_all() {
    for (auto& [id, c] : conns_) {
        c->abandon(forgotten());
        touch(*c);
    }
}

// Connections the application has not released survive the reap and answer with their error.
void Engine::shutdown(Timestamp now) {
    close_all(0, "shutdown", now);
    drop_all();
    reap();
}

// --- one connection ---

bool Engine::established(ConnId conn) const {
    const Connection* c = find(conn);
    return c && c->established();
}

// Tells three cases apart: an unknown id counts as closed locally, an open connection gives none,
// and an ended one gives its own reason.
std::optional<ConnectionError> Engine::error(ConnId conn) const {
    const Connection* c = find(conn);
    if (!c) return forgotten();
    if (!c->ended()) return std::nullopt;
    return c->error();
}

Address Engine::remote(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->remote() : Address{};
}

ConnectionReadings Engine::readings(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->readings() : ConnectionReadings{};
}

std::vector<std::vector<std::uint8_t>> Engine::peer_certificates(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->peer_certificates() : std::vector<std::vector<std::uint8_t>>{};
}

std::string Engine::alpn(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->negotiated_alpn() : std::string();
}

void Engine::close(ConnId conn, std::uint64_t code, std::string_view reason, Timestamp now) {
    if (Connection* c = find(conn)) {
        c->close_application(code, reason, now);
        touch(*c);
    }
}

void Engine::release(ConnId conn, Timestamp now) {
    Connection* c = find(conn);
    if (!c || c->released) return;
    c->close_application(0, "", now);
    // Set after the close. If that ends the connection at once, connection_gone() still sees it
    // unreleased, and the phase check below queues it; if it closes later, connection_gone() does.
    c->released = true;
    if (c->phase() == Connection::Phase::Closed) dead_.push_back(conn);
    touch(*c);
}

rt::Result<std::optional<StreamId>, ConnectionError> Engine::open_stream(ConnId conn, bool bidi) {
    Connection* c = find(conn);
    if (!c) return rt::err(forgotten());
    if (c->ended()) return rt::err(*c->error());
    auto id = c->open_stream(bidi);
    // Marked on any success, even when no stream was available, but not on an error.
    if (id) touch(*c);
    return id;
}

rt::Result<std::optional<StreamId>, ConnectionError> Engine::take_incoming(ConnId conn, bool bidi) {
    Connection* c = find(conn);
    if (!c) return rt::err(forgotten());
    // Streams the peer opened before it closed are still handed out.
    if (auto id = c->take_incoming(bidi)) {
        touch(*c);
        return id;
    }
    if (c->ended()) return rt::err(*c->error());
    return std::optional<StreamId>();
}

rt::Result<std::optional<std::size_t>, StreamFailure> Engine::read(ConnId conn, StreamId id,
                                                                   std::span<std::uint8_t> buf) {
    Connection* c = find(conn);
    if (!c) return rt::err(no_connection());
    auto r = c->read(id, buf);
    if (r && *r && **r > 0) touch(*c);  // credit to return
    return r;
}

rt::Result<bool, StreamFailure> Engine::write(ConnId conn, StreamId id, const rt::SharedBytes& data) {
    Connection* c = find(conn);
    if (!c) return rt::err(no_connection());
    auto r = c->write(id, data);
    // Only a true result marks the connection; false or a failure schedules no write.
    if (r && *r) touch(*c);
    return r;
}

rt::Result<void, StreamFailure> Engine::finish(ConnId conn, StreamId id) {
    Connection* c = find(conn);
    if (!c) return rt::err(no_connection());
    auto r = c->finish(id);
    // Marked whatever the result, unlike write().
    touch(*c);
    return r;
}

void Engine::reset(ConnId conn, StreamId id, std::uint64_t code) {
    if (Connection* c = find(conn)) {
        c->reset(id, code);
        touch(*c);
    }
}

void Engine::stop(ConnId conn, StreamId id, std::uint64_t code) {
    if (Connection* c = find(conn)) {
        c->stop(id, code);
        touch(*c);
    }
}

void Engine::mark_bulk(ConnId conn, StreamId id) {
    // Does not mark the connection, so by itself it brings about no write.
    if (Connection* c = find(conn)) c->mark_bulk(id);
}

rt::Result<bool, StreamFailure> Engine::handed_over(ConnId conn, StreamId id) {
    Connection* c = find(conn);
    if (!c) return rt::err(no_connection());
    return c->handed_over(id);
}

void Engine::release_recv(ConnId conn, StreamId id) {
    if (Connection* c = find(conn)) {
        // Letting go of a stream half counts as a change, so the connection joins the next write
        // pass.
        c->release_recv(id);
        touch(*c);
    }
}

void Engine::release_send(ConnId conn, StreamId id) {
    if (Connection* c = find(conn)) {
        c->release_send(id);
        touch(*c);
    }
}

std::size_t Engine::stream_count(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->stream_count() : 0;
}

bool Engine::keeps_stream(ConnId conn, StreamId id) {
    Connection* c = find(conn);
    return c && c->stream(id) != nullptr;
}

std::size_t Engine::buffered_bytes(ConnId conn) const {
    const Connection* c = find(conn);
    return c ? c->buffered_bytes() : 0;
}

}  // namespace kestavon::net::quic

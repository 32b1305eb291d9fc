/*
 * Runs one UDP socket shared by many QUIC connections, both dialled and accepted. A readable
 * socket is drained in batches, and each datagram is dropped, routed by its destination connection
 * ID, used to start a server handshake, or answered without a connection by a Retry, version
 * negotiation, close or stateless reset. Connections reached by a batch write once at its end,
 * before the shared sender is flushed. A server connection holds a pending slot from
 * accept_initial until take_accepted, or until connection_gone if it was never delivered. start
 * must come first, on an object owned by a shared_ptr, because it fills in the local address and
 * begins the read wait.
 */
#include "net/quic/detail/quic_endpoint_core.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/base/socket_addr.h"
#include "net/quic/detail/quic_shutdown_hub.h"
#include "runtime/logging.h"

namespace kestavon::net::quic {
namespace {

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    randombytes_buf(cid.data, kCidLen);
    return cid;
}

// ngtcp2 measures time in nanoseconds: 5 ms becomes 5,000,000.
std::uint64_t nanos(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

asio::ip::udp::endpoint sender_of(const Datagram& d) {
    asio::ip::udp::endpoint ep;
    std::memcpy(ep.data(), d.from, std::min<std::size_t>(d.fromlen, ep.capacity()));
    ep.resize(d.fromlen);
    return ep;
}

const ngtcp2_sockaddr* sockaddr_of(const Datagram& d) {
    return reinterpret_cast<const ngtcp2_sockaddr*>(d.from);
}

// The shortest QUIC packet that can reach us: a short header with one of our
// connection IDs. Anything shorter is dropped before any parsing.
constexpr std::size_t kMinPacket = 1 + kCidLen;

constexpr const char* kEndpointLog = "kestavon_networking::endpoint";

}  // namespace

// Initialisation order matters: ex_ must read the executor before the socket is moved away, while
// sender_ and receiver_ take the handle from the member after the move.
EndpointCore::EndpointCore(asio::ip::udp::socket socket, std::shared_ptr<const TlsConfig> server_tls,
                           std::shared_ptr<const TransportConfig> transport)
    : ex_(socket.get_executor()),
      socket_(std::move(socket)),
      server_tls_(std::move(server_tls)),
      transport_(std::move(transport)),
      sender_(socket_.native_handle()),
      receiver_(socket_.native_handle()) {
    // Both secrets are drawn anew for each endpoint, so Retry tokens and reset tokens made by one
    // endpoint mean nothing to another.
    randombytes_buf(reset_secret_.data(), reset_secret_.size());
    randombytes_buf(token_secret_.data(), token_secret_.size());
    // Peers choose the reset tokens stored in this table, so its hash is keyed at random to keep
    // bucket placement unpredictable to them.
    TokenHash hash{};
    randombytes_buf(hash.key.data(), hash.key.size());
    reset_tokens_ = decltype(reset_tokens_)(16, hash);
}

EndpointCore::~EndpointCore() {
    if (hub_) hub_->remove(this);
    Locked lk(guard_);
    stopped_ = true;
    const auto now = now_tstamp();
    // Iterates over a copy because a connection that ends can call connection_gone, which erases
    // from conns_. The copy also keeps each connection alive through both calls.
    auto conns = conns_;
    for (const auto& c : conns) {
        c->close_application(0, "shutdown", now);
        c->abandon({ConnectionError::Kind::LocallyClosed, 0, ""});
    }
    // Must precede closing the socket, or queued close packets would be lost.
    sender_.flush();
    accept_queue_.clear();
    conns_.clear();
    by_cid_.clear();
    reset_tokens_.clear();
    std::error_code ignored;
    socket_.close(ignored);
    sodium_memzero(reset_secret_.data(), reset_secret_.size());
    sodium_memzero(token_secret_.data(), token_secret_.size());
}

rt::Result<void, NetError> EndpointCore::start() {
    std::error_code ec;
    local_ = socket_.local_endpoint(ec);
    if (ec) return rt::err(NetError::socket(ec));
    // on_readable may ask for more datagrams after the socket has run dry, and that receive must
    // return instead of blocking.
    socket_.non_blocking(true, ec);
    if (ec) return rt::err(NetError::socket(ec));
    enlarge_socket_buffers(socket_.native_handle());
    std::memcpy(&local_storage_, local_.data(), local_.size());
    // Points into local_storage_, so that member must stay in place as long as paths built from
    // local_addr_ are in use.
    local_addr_.addr = &local_storage_.sa;
    local_addr_.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    hub_ = ShutdownHub::of(ex_);
    hub_->add(this, weak_from_this());
    Locked lk(guard_);
    start_wait();
    return rt::ok<NetError>();
}

// The wait is one-shot, so on_readable starts the next one. Holding a weak pointer keeps a pending
// wait from extending the endpoint's life.
void EndpointCore::start_wait() {
    socket_.async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_readable();
    });
}

void EndpointCore::on_readable() {
    Locked lk(guard_);
    if (stopped_) return;
    const ngtcp2_tstamp now = now_tstamp();
    std::vector<std::shared_ptr<QuicConn>> touched;
    // Eight rounds bound the time spent here under steady traffic; a batch below 32 means the
    // socket is drained. Whatever is left is picked up by the next wait.
    for (int round = 0; round < 8; ++round) {
        const std::size_t n = receiver_.receive(rx_);
        for (const auto& d : rx_) handle_datagram(d, now, touched);
        if (n < 32) break;
    }
    // Writing after the whole batch lets a connection that got several datagrams answer them
    // together.
    for (const auto& c : touched) {
        c->write_pass(now);
        c->arm_timer();
    }
    sender_.flush();
    start_wait();
}

void EndpointCore::handle_datagram(const Datagram& d, ngtcp2_tstamp now,
                                   std::vector<std::shared_ptr<QuicConn>>& touched) {
    if (d.len < kMinPacket) return;
    ngtcp2_version_cid vc{};
    // A short header does not state the length of its connection ID, so ours must all be kCidLen
    // bytes for this to find the right key.
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, d.data, d.len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        send_version_negotiation(d, vc);
        return;
    }
    if (rv != 0) return;
    const std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    if (auto it = by_cid_.find(key); it != by_cid_.end()) {
        // Holds its own reference, since handling the packet may remove the connection from
        // by_cid_ and conns_.
        auto conn = it->second;
        const ngtcp2_path path{
            local_addr_,
            {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(d.from)),
             static_cast<ngtcp2_socklen>(d.fromlen)},
            nullptr};
        conn->on_packet(path, d.data, d.len, now);
        if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
        return;
    }
    // The top bit marks a long header. With no known connection, just an Initial can open one;
    // other long-header packets are dropped. After close_all no new handshake starts, though
    // packets for known connections are still routed above.
    if (d.data[0] & 0x80) {
        if (closed_ || stopped_) return;
        ngtcp2_pkt_hd hd{};
        if (ngtcp2_accept(&hd, d.data, d.len) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
        accept_initial(d, hd, now, touched);
        return;
    }
    // A packet whose fixed bit is clear is not QUIC: no answer.
    if (!(d.data[0] & 0x40)) return;
    answer_unknown_short(d, vc.dcid, vc.dcidlen);
}

// Checks run from cheap to costly: token, need for proof, free slot, and only then a connection
// object. A client that returns with a valid token skips the Retry step but still needs a slot.
void EndpointCore::accept_initial(const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now,
                                  std::vector<std::shared_ptr<QuicConn>>& touched) {
    bool refuse = false;
    const auto proven_dcid = verify_retry_token(d, hd, now, refuse);
    if (refuse) {
        refuse_token(d, hd);
        return;
    }
    const auto from = sender_of(d);
    // A Retry costs no state: an address with many handshakes under way, or
    // many unproven ones, proves itself first. Only then does the cap per
    // address apply, and a newcomer from there takes the place of that
    // address's oldest unfinished handshake: a host behind the same address
    // as a staller still gets in.
    if (!proven_dcid &&
        (validation_.needs_retry(from.address()) || handshakes_.needs_proof(from.address()))) {
        send_retry(d, hd, now);
        return;
    }
    if (pending_incoming_ >= kMaxPendingIncoming && !make_room()) return;
    QuicConn::Params p;
    p.server = true;
    p.dcid = hd.scid;
    p.scid = random_cid();
    // If a client first addresses A and our Retry names B, its next Initial goes to B:
    // original_dcid is A, recovered from the token, and initial_dcid is B. The client checks the
    // original ID in the handshake, so the two must not be mixed up. Without a Retry both are A.
    p.original_dcid = proven_dcid.value_or(hd.dcid);
    p.initial_dcid = hd.dcid;
    p.version = hd.version;
    if (proven_dcid)
        p.retry_token.assign(hd.token, hd.token + hd.tokenlen);
    else
        p.unproven_life = transport_->unproven_handshake;
    p.remote = from;
    p.tls = server_tls_;
    auto conn = std::make_shared<QuicConn>(*this, std::move(p));
    // Returning before the insert and the count means that a failed start uses up no pending slot.
    if (!conn->start(now)) return;
    conns_.insert(conn);
    ++pending_incoming_;
    if (const auto started = handshakes_.started(conn.get(), from.address()); started.gone) {
        if (started.first)
            rt::logger(kEndpointLog)
                ->info("Ältester unfertiger Handshake einer Adresse verworfen: zu viele von addr={}",
                       from.address().to_string());
        // The displaced handshake is held by a shared pointer during the call, because dropping it
        // may remove the endpoint's own reference.
        static_cast<QuicConn*>(started.gone)->shared_from_this()->drop_unfinished();
    }
    if (!proven_dcid) validation_.started_unproven(conn.get(), from.address());
    const ngtcp2_path path{local_addr_,
                           {const_cast<ngtcp2_sockaddr*>(sockaddr_of(d)), static_cast<ngtcp2_socklen>(d.fromlen)},
                           nullptr};
    conn->on_packet(path, d.data, d.len, now);
    // The connection itself can ask for a Retry after seeing the packet. It is then left out of
    // touched, so this batch writes nothing for it. A client that already returned a valid token
    // is not sent a second Retry.
    if (conn->wants_retry()) {
        if (!proven_dcid) send_retry(d, hd, now);
        return;
    }
    touched.push_back(conn);
}

// There are three outcomes: the original connection ID for a valid token; nothing with refuse set
// when verification fails, which the caller answers with a close; and nothing with refuse clear
// otherwise, which counts as no token. Validity depends on the sender's address, the version, the
// connection ID the client now uses and the token's age.
std::optional<ngtcp2_cid> EndpointCore::verify_retry_token(const Datagram& d, const ngtcp2_pkt_hd& hd,
                                                           ngtcp2_tstamp now, bool& refuse) const {
    refuse = false;
    // We issue no other tokens: anything else proves nothing and is ignored.
    if (hd.tokenlen == 0 || hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) return std::nullopt;
    ngtcp2_cid odcid{};
    const int rv = ngtcp2_crypto_verify_retry_token2(
        &odcid, hd.token, hd.tokenlen, token_secret_.data(), token_secret_.size(), hd.version, sockaddr_of(d),
        static_cast<ngtcp2_socklen>(d.fromlen), &hd.dcid, nanos(transport_->retry_token_life), now);
    if (rv == 0) return odcid;
    refuse = rv == NGTCP2_CRYPTO_ERR_VERIFY_TOKEN;
    return std::nullopt;
}

// Nothing is remembered here: the token carries the client's original connection ID, and the new
// scid is bound into it. verify_retry_token therefore succeeds only if the client returns from the
// same address and uses that scid as its destination.
void EndpointCore::send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now) {
    const ngtcp2_cid scid = random_cid();
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2];
    const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
        token, token_secret_.data(), token_secret_.size(), hd.version, sockaddr_of(d),
        static_cast<ngtcp2_socklen>(d.fromlen), &scid, &hd.dcid, now);
    if (tokenlen < 0) return;
    // Far smaller than the padded Initial it answers.
    std::uint8_t buf[512];
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid, &hd.dcid, token,
                                                     static_cast<std::size_t>(tokenlen));
    if (n > 0) sender_.send_one(buf, static_cast<std::size_t>(n), d.from, d.fromlen);
}

// Frees a slot by dropping an unfinished handshake, then checks the count again rather than
// assuming the drop lowered it. False also covers the case where the slots are held by finished
// connections waiting in the accept queue.
bool EndpointCore::make_room() {
    // The address holding the most places gives one up, not the one that
    // came alone.
    auto* oldest = static_cast<QuicConn*>(handshakes_.crowded_oldest());
    if (!oldest) return false;
    // Logged once per full spell; settle_handshake clears the flag when the table has emptied
    // enough.
    if (!logged_table_full_) {
        logged_table_full_ = true;
        rt::logger(kEndpointLog)
            ->info("Ältester unfertiger Handshake verworfen: alle Plätze belegt addr={}",
                   oldest->remote().address().to_string());
    }
    oldest->shared_from_this()->drop_unfinished();
    return pending_incoming_ < kMaxPendingIncoming;
}

// The close is written straight from the packet's header fields, with the two connection IDs
// swapped, so no connection has to be created.
void EndpointCore::refuse_token(const Datagram& d, const ngtcp2_pkt_hd& hd) {
    std::uint8_t buf[256];
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof(buf), hd.version, &hd.scid, &hd.dcid,
                                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) sender_.send_one(buf, static_cast<std::size_t>(n), d.from, d.fromlen);
}

void EndpointCore::answer_unknown_short(const Datagram& d, const std::uint8_t* dcid, std::size_t dcidlen) {
    constexpr std::size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
    if (d.len < 1 + kCidLen + kTokenLen) return;
    // A stateless reset from a peer that lost its state: its last 16 bytes
    // are a token the peer gave us for one of its connection IDs.
    ResetToken tail;
    std::memcpy(tail.data(), d.data + d.len - kTokenLen, kTokenLen);
    // Candidates are collected before they are tried, because a connection that accepts the reset
    // may unwatch its tokens and invalidate the iterators. Several connections can be registered
    // under the same token.
    std::vector<std::shared_ptr<QuicConn>> candidates;
    for (auto [it, end] = reset_tokens_.equal_range(tail); it != end; ++it)
        candidates.push_back(it->second->shared_from_this());
    for (const auto& c : candidates)
        if (c->take_stateless_reset(tail.data())) return;
    // Otherwise tell the sender we have no such connection, with a reset
    // smaller than the packet that caused it, so two endpoints cannot loop.
    if (d.len <= 41 || dcidlen != kCidLen) return;
    ngtcp2_cid cid{};
    cid.datalen = dcidlen;
    std::memcpy(cid.data, dcid, dcidlen);
    // The limiter is asked after the size checks, so packets that would get no answer do not use
    // up its allowance.
    if (!resets_.take(now_tstamp())) return;
    const auto token = reset_token(cid);
    std::uint8_t rand[64];
    randombytes_buf(rand, sizeof(rand));
    std::uint8_t buf[64];
    // Stays at least one byte below the trigger: a 42-byte packet draws at most 41 bytes, a
    // 1200-byte one at most 43.
    const std::size_t size = std::min<std::size_t>(d.len - 1, 43);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, size, token.data(), rand, sizeof(rand));
    if (n > 0) sender_.send_one(buf, static_cast<std::size_t>(n), d.from, d.fromlen);
}

void EndpointCore::send_version_negotiation(const Datagram& d, const ngtcp2_version_cid& vc) {
    if (d.len < 1200) return;  // never answer more than a client's padded Initial
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t buf[512];
    std::uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    // The client's source ID becomes the destination and the reverse, which is how the client
    // recognises the answer as its own.
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) sender_.send_one(buf, static_cast<std::size_t>(n), d.from, d.fromlen);
}

// An IPv6 socket reaches IPv4 peers through v4-mapped addresses, and an IPv4 socket needs such
// addresses unwrapped. Other mismatches pass through unchanged and are rejected by the family
// check in connect.
asio::ip::udp::endpoint EndpointCore::to_socket_family(asio::ip::udp::endpoint remote) const {
    const auto a = remote.address();
    if (local_.address().is_v6() && a.is_v4()) {
        return {asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), remote.port()};
    }
    if (local_.address().is_v4() && a.is_v6() && a.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), remote.port()};
    }
    return remote;
}

rt::Result<std::shared_ptr<QuicConn>, ConnectError> EndpointCore::connect(
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const TlsConfig> tls, const char* server_name) {
    if (closed_ || stopped_) return rt::err(ConnectError{ConnectError::Kind::EndpointStopping, ""});
    const auto target = to_socket_family(remote);
    const std::string shown = remote.address().to_string() + ":" + std::to_string(remote.port());
    // The converted address is what gets checked, while the error text shows the address as the
    // caller gave it.
    if (target.port() == 0 || !dialable_address(target.address()) ||
        target.address().is_v4() != local_.address().is_v4())
        return rt::err(ConnectError{ConnectError::Kind::InvalidRemoteAddress, shown});
    QuicConn::Params p;
    p.server = false;
    // The client does not know the server's connection ID yet, so its first Initial goes to a
    // random one.
    p.dcid = random_cid();
    p.scid = random_cid();
    p.remote = target;
    p.tls = std::move(tls);
    p.server_name = server_name;
    auto conn = std::make_shared<QuicConn>(*this, std::move(p));
    const ngtcp2_tstamp now = now_tstamp();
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
    conns_.insert(conn);
    // No datagram has arrived to trigger a write, so the first handshake packet must be sent from
    // here.
    conn->write_pass(now);
    conn->arm_timer();
    sender_.flush();
    return conn;
}

// The pending slot is freed here, not when the handshake completes, so connections nobody accepts
// keep counting against kMaxPendingIncoming. An empty queue gives null.
std::shared_ptr<QuicConn> EndpointCore::take_accepted() {
    if (accept_queue_.empty()) return nullptr;
    auto c = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    if (pending_incoming_ > 0) --pending_incoming_;
    return c;
}

// Setting closed_ first stops connect and new handshakes. The loop runs over a copy because
// connections may leave conns_ while being closed.
void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
    closed_ = true;
    const auto now = now_tstamp();
    for (const auto& c : std::vector<std::shared_ptr<QuicConn>>(conns_.begin(), conns_.end()))
        c->close_application(code, reason, now);
    sender_.flush();
    signal_->fire();
}

void EndpointCore::drop_all() {
    for (const auto& c : std::vector<std::shared_ptr<QuicConn>>(conns_.begin(), conns_.end()))
        c->abandon({ConnectionError::Kind::LocallyClosed, 0, ""});
    signal_->fire();
}

// The token is derived from the connection ID and the secret, so answer_unknown_short can
// recompute it for an ID the endpoint holds no state for.
ResetToken EndpointCore::reset_token(const ngtcp2_cid& cid) const {
    ResetToken token{};
    ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(),
                                                 &cid);
    return token;
}

void EndpointCore::route(std::string_view cid, const std::shared_ptr<QuicConn>& conn) {
    if (!conn || cid.empty()) return;
    // A later registration of the same ID replaces the earlier one.
    by_cid_.insert_or_assign(std::string(cid), conn);
}

void EndpointCore::unroute(std::string_view cid, const QuicConn& conn) {
    auto it = by_cid_.find(cid);
    // The owner is compared so that a connection cannot remove a route that has since passed to
    // another.
    if (it != by_cid_.end() && it->second.get() == &conn) by_cid_.erase(it);
}

std::size_t EndpointCore::TokenHash::operator()(const ResetToken& token) const {
    static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == sizeof(std::uint64_t));
    std::uint64_t h = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), token.data(), token.size(), key.data());
    return static_cast<std::size_t>(h);
}

// Stores a plain pointer, so the connection must call unwatch_reset_token before it is destroyed.
void EndpointCore::watch_reset_token(const ResetToken& token, QuicConn& conn) {
    reset_tokens_.emplace(token, &conn);
}

void EndpointCore::unwatch_reset_token(const ResetToken& token, const QuicConn& conn) {
    for (auto [it, end] = reset_tokens_.equal_range(token); it != end; ++it) {
        if (it->second == &conn) {
            // Removes a single entry, matching one earlier watch; equal tokens of other
            // connections stay.
            reset_tokens_.erase(it);
            return;
        }
    }
}

void EndpointCore::connection_ready(QuicConn& conn) {
    validation_.settled(&conn);
    settle_handshake(conn);
    // The delivered flag keeps a connection from entering the accept queue twice, and tells
    // connection_gone that take_accepted will free the slot.
    if (conn.server() && !conn.delivered) {
        conn.delivered = true;
        accept_queue_.push_back(conn.shared_from_this());
    }
    signal_->fire();
}

void EndpointCore::settle_handshake(QuicConn& conn) {
    handshakes_.settled(&conn);
    // Waiting until fewer than half the places are taken keeps a table hovering near its limit
    // from logging again and again.
    if (handshakes_.size() < kMaxPendingIncoming / 2) logged_table_full_ = false;
}

void EndpointCore::connection_gone(QuicConn& conn) {
    validation_.settled(&conn);
    settle_handshake(conn);
    // One that was never offered to accept (it wanted a Retry) frees its slot here.
    if (conn.server() && !conn.delivered && pending_incoming_ > 0) --pending_incoming_;
    // This may drop the last reference, so conn must not be used after it unless the caller holds
    // one of its own.
    conns_.erase(conn.shared_from_this());
    signal_->fire();
}

}  // namespace kestavon::net::quic

// What the engine does with datagrams of no connection: incoming attempts
// (address validation by Retry, the pending-place bounds), stateless resets
// both ways, and version negotiation.

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "net/quic/engine/engine.h"

namespace kestavon::net::quic {
namespace {

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kCidLen;
    randombytes_buf(cid.data, kCidLen);
    return cid;
}

}  // namespace

void Engine::accept_initial(std::span<const std::uint8_t> d, const Address& from, const ngtcp2_pkt_hd& hd,
                            Timestamp now) {
    bool refuse = false;
    const auto proven_dcid = verify_retry_token(from, hd, now, refuse);
    if (refuse) {
        refuse_token(from, hd);
        return;
    }
    // A handshake pushed out stays out: its client's resend (same token)
    // is no newcomer and would push out another in turn.
    if (proven_dcid && pushed_out_.contains({hd.dcid.data, hd.dcid.datalen}, now)) return;
    const HostKey from_host = from.host();
    // A Retry costs no state: a host with many handshakes under way, or many
    // unproven ones, proves itself first. Only then does the cap per host
    // apply, and a newcomer from there takes the place of that host's oldest
    // unfinished handshake: a host behind the same address as a staller
    // still gets in.
    if (!proven_dcid && (validation_.needs_retry(from_host) || handshakes_.needs_proof(from_host))) {
        send_retry(from, hd, now);
        return;
    }
    if (pending_incoming_ >= limits_.max_pending_incoming && !make_room(now)) return;
    Connection::Params p;
    p.server = true;
    p.dcid = hd.scid;
    p.scid = random_cid();
    p.original_dcid = proven_dcid.value_or(hd.dcid);
    p.initial_dcid = hd.dcid;
    p.version = hd.version;
    if (proven_dcid)
        p.retry_token.assign(hd.token, hd.token + hd.tokenlen);
    else
        p.unproven_life = transport_->unproven_handshake;
    p.remote = from;
    p.tls = server_tls_;
    const ConnId id = next_id();
    auto owned = std::make_unique<Connection>(host(), id, std::move(p));
    if (!owned->start(now)) return;
    Connection& conn = *owned;
    conns_.emplace(id, std::move(owned));
    conn.attach();
    ++live_;
    ++pending_incoming_;
    if (const auto started = handshakes_.started(id, from_host); started.gone) {
        if (started.first)
            notices_.push_back("Ältester unfertiger Handshake einer Adresse verworfen: zu viele von addr=" +
                               from_host.text());
        if (Connection* gone = find(started.gone)) push_out(*gone, now);
    }
    if (!proven_dcid) validation_.started_unproven(id, from_host);
    conn.on_packet(from, d.data(), d.size(), now);
    touch(conn);
    if (conn.wants_retry() && !proven_dcid) send_retry(from, hd, now);
}

std::optional<ngtcp2_cid> Engine::verify_retry_token(const Address& from, const ngtcp2_pkt_hd& hd,
                                                     Timestamp now, bool& refuse) const {
    refuse = false;
    // We issue no other tokens: anything else proves nothing and is ignored.
    if (hd.tokenlen == 0 || hd.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) return std::nullopt;
    ngtcp2_cid odcid{};
    const int rv = ngtcp2_crypto_verify_retry_token2(&odcid, hd.token, hd.tokenlen, token_secret_.data(),
                                                     token_secret_.size(), hd.version, from.sa(), from.size(),
                                                     &hd.dcid, nanos(transport_->retry_token_life), now);
    if (rv == 0) return odcid;
    refuse = rv == NGTCP2_CRYPTO_ERR_VERIFY_TOKEN;
    return std::nullopt;
}

void Engine::send_retry(const Address& from, const ngtcp2_pkt_hd& hd, Timestamp now) {
    const ngtcp2_cid scid = random_cid();
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2];
    const ngtcp2_ssize tokenlen =
        ngtcp2_crypto_generate_retry_token2(token, token_secret_.data(), token_secret_.size(), hd.version,
                                            from.sa(), from.size(), &scid, &hd.dcid, now);
    if (tokenlen < 0) return;
    // Far smaller than the padded Initial it answers.
    std::uint8_t buf[512];
    const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof(buf), hd.version, &hd.scid, &scid, &hd.dcid,
                                                     token, static_cast<std::size_t>(tokenlen));
    if (n > 0) outbox_.push(buf, static_cast<std::size_t>(n), from);
}

bool Engine::make_room(Timestamp now) {
    // The host holding the most places gives one up, not the one that came
    // alone.
    Connection* oldest = find(handshakes_.crowded_oldest());
    if (!oldest) return false;
    if (!noted_table_full_) {
        noted_table_full_ = true;
        notices_.push_back("Ältester unfertiger Handshake verworfen: alle Plätze belegt addr=" +
                           oldest->remote().host().text());
    }
    push_out(*oldest, now);
    return pending_incoming_ < limits_.max_pending_incoming;
}

void Engine::push_out(Connection& conn, Timestamp now) {
    const auto proven = conn.proven_initial_dcid();
    if (conn.drop_unfinished() && proven) pushed_out_.remember({proven->data, proven->datalen}, now);
}

void Engine::refuse_token(const Address& from, const ngtcp2_pkt_hd& hd) {
    std::uint8_t buf[256];
    const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof(buf), hd.version, &hd.scid,
                                                                &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) outbox_.push(buf, static_cast<std::size_t>(n), from);
}

void Engine::answer_unknown_short(std::span<const std::uint8_t> d, const Address& from,
                                  const std::uint8_t* dcid, std::size_t dcidlen, Timestamp now) {
    constexpr std::size_t kTokenLen = NGTCP2_STATELESS_RESET_TOKENLEN;
    if (d.size() < 1 + kCidLen + kTokenLen) return;
    // A stateless reset from a peer that lost its state: its last 16 bytes
    // are a token the peer gave us for one of its connection IDs.
    ResetToken tail;
    std::memcpy(tail.data(), d.data() + d.size() - kTokenLen, kTokenLen);
    std::vector<Connection*> candidates;
    for (auto [it, end] = reset_tokens_.equal_range(tail); it != end; ++it) candidates.push_back(it->second);
    for (Connection* c : candidates) {
        if (c->take_stateless_reset(tail.data())) {
            touch(*c);
            return;
        }
    }
    // Otherwise tell the sender we have no such connection, with a reset
    // smaller than the packet that caused it, so two endpoints cannot loop.
    if (d.size() <= 41 || dcidlen != kCidLen) return;
    ngtcp2_cid cid{};
    cid.datalen = dcidlen;
    std::memcpy(cid.data, dcid, dcidlen);
    if (!resets_.take(now)) return;
    const auto token = reset_token(cid);
    std::uint8_t rand[64];
    randombytes_buf(rand, sizeof(rand));
    std::uint8_t buf[64];
    const std::size_t size = std::min<std::size_t>(d.size() - 1, 43);
    const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, size, token.data(), rand, sizeof(rand));
    if (n > 0) outbox_.push(buf, static_cast<std::size_t>(n), from);
}

void Engine::send_version_negotiation(std::size_t trigger_len, const Address& from,
                                      const ngtcp2_version_cid& vc) {
    if (trigger_len < 1200) return;  // never answer more than a client's padded Initial
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t buf[512];
    std::uint8_t unused = 0;
    randombytes_buf(&unused, 1);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen,
                                                                vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) outbox_.push(buf, static_cast<std::size_t>(n), from);
}

}  // namespace kestavon::net::quic

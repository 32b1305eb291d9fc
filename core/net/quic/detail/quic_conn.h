#pragma once
// One QUIC connection inside an endpoint: the ngtcp2 connection, its TLS
// session, its streams, its timer and why it ended. Internal to the endpoint;
// every member is used with the endpoint's lock held.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/base/net_error.h"
#include "net/quic/detail/connection_host.h"
#include "net/quic/detail/endpoint_guard.h"
#include "net/quic/detail/quic_stream_state.h"
#include "net/tls/tls_config.h"
#include "net/quic/transport_config.h"

namespace kestavon::net::quic {

using Clock = std::chrono::steady_clock;
inline ngtcp2_tstamp to_tstamp(Clock::time_point t) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}
inline ngtcp2_tstamp now_tstamp() {
    return to_tstamp(Clock::now());
}

inline constexpr std::size_t kCidLen = 16;

// Readings of a connection for rate control and statistics.
struct ConnectionReadings {
    std::chrono::nanoseconds rtt{0};  // smoothed once sampled, else the initial estimate
    std::chrono::nanoseconds min_rtt{0};
    std::uint64_t packets_sent = 0;
    // Every packet the transport declared lost, once each, whatever it carried
    // (spurious losses included).
    std::uint64_t packets_lost = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
    std::chrono::nanoseconds latest_rtt{0};  // the newest sample; 0 before the first
    // Stream bytes the peer acknowledged, since the start: what the path
    // really delivered.
    std::uint64_t bytes_acked = 0;
};

// Why a connection could not be started.
struct StartFailure {
    enum class Kind {
        TlsConfig,   // the TLS configuration cannot make a session of this role
        ServerName,  // the TLS layer refused the server name
        Version,     // the QUIC version is not one we speak
    };
    Kind kind;
    std::string text;
};

// The ngtcp2 and GnuTLS callbacks of a connection (quic_callbacks.cpp): the
// only way into QuicConn's callback members.
struct ConnCallbacks;

class QuicConn : public std::enable_shared_from_this<QuicConn> {
public:
    enum class Phase { Handshaking, Established, Closing, Draining, Closed };

    struct Params {
        bool server = false;
        ngtcp2_cid dcid{};
        ngtcp2_cid scid{};
        std::optional<ngtcp2_cid> original_dcid;  // server: the client's first DCID
        // Server: the DCID the client's Initials carry (the original one, or
        // ours from the Retry it answered).
        std::optional<ngtcp2_cid> initial_dcid;
        std::uint32_t version = NGTCP2_PROTO_VER_V1;
        // Server: the Retry token the client echoed, already verified by the
        // endpoint; it proves the client's address. Empty when unproven.
        std::vector<std::uint8_t> retry_token;
        // Server, unproven address: the handshake must finish within this.
        std::optional<std::chrono::milliseconds> unproven_life;
        asio::ip::udp::endpoint remote;
        std::shared_ptr<const TlsConfig> tls;
        const char* server_name = nullptr;
    };

    QuicConn(ConnectionHost& host, Params params);
    ~QuicConn();
    QuicConn(const QuicConn&) = delete;
    QuicConn& operator=(const QuicConn&) = delete;

    // Builds the ngtcp2 connection and TLS session and routes the
    // connection's first IDs to it. The connection must be owned by a
    // shared_ptr already.
    rt::Result<void, StartFailure> start(ngtcp2_tstamp now);

    // --- driven by the endpoint ---
    void on_packet(const ngtcp2_path& path, const std::uint8_t* data, std::size_t len, ngtcp2_tstamp now);
    // Writes what ngtcp2 and the streams have to send, within the send quantum.
    void write_pass(ngtcp2_tstamp now);
    // Re-arms the timer to the next ngtcp2 expiry (or the end of closing).
    void arm_timer();
    // A stateless reset arrived whose last 16 bytes are `token`: ends the
    // connection when the peer gave us that token; returns whether it did.
    bool take_stateless_reset(const std::uint8_t* token);

    // --- used by the application side ---
    // Closes with an application code and reason; sends the close at once.
    void close_application(std::uint64_t code, std::string_view reason, ngtcp2_tstamp now);
    // Ends the connection without a packet (endpoint going away).
    void abandon(ConnectionError why);
    // Server: ends a handshake still under way without a word and without
    // offering it to accept, to make room for a newer attempt.
    void drop_unfinished();
    // A server's first packet was refused by the transport until the client
    // proves its address: the endpoint answers with a Retry and forgets the
    // connection, which is never offered to accept.
    bool wants_retry() const { return wants_retry_; }

    Phase phase() const { return phase_; }
    bool established() const { return phase_ == Phase::Established; }
    bool ended() const { return phase_ >= Phase::Closing; }
    const std::optional<ConnectionError>& error() const { return error_; }
    bool server() const { return params_.server; }
    const std::shared_ptr<Signal>& signal() const { return signal_; }
    asio::ip::udp::endpoint remote() const;
    ConnectionReadings readings() const;
    std::vector<std::vector<std::uint8_t>> peer_certificates() const;
    std::string negotiated_alpn() const;
    const TransportConfig& transport() const;

    // Streams (quic_conn_streams.cpp). The opening functions return nullopt
    // while the peer's stream limit is used up.
    std::optional<std::int64_t> open_stream(bool bidi);
    std::optional<std::int64_t> take_incoming(bool bidi);
    StreamState* stream(std::int64_t id);
    // The application read `n` bytes of a stream: return the credit.
    void consumed(StreamState& s, std::size_t n);
    // Puts a stream with data to send in line: bulk streams behind every
    // other, each kind in the order it came.
    void queue_send(StreamState& s);
    void reset_stream(StreamState& s, std::uint64_t code);
    void stop_stream(StreamState& s, std::uint64_t code);
    // An application stream object went away.
    void release_half(StreamState& s);
    std::uint64_t unacknowledged() const { return unacked_; }
    void add_unacknowledged(std::uint64_t n) { unacked_ += n; }
    // Streams whose state is still kept, and received bytes nobody has read.
    std::size_t stream_count() const { return streams_.size(); }
    std::size_t buffered_bytes() const;

    // Handed to accept (incoming connections only).
    bool delivered = false;

private:
    friend struct ConnCallbacks;

    // --- ngtcp2 and GnuTLS callbacks, reached through ConnCallbacks ---
    ngtcp2_conn* raw() const { return conn_; }
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    // One or more qlog records of the transport.
    void on_qlog(std::string_view records);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_extend_local_streams();
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
    int on_remove_cid(const ngtcp2_cid* cid);
    int on_stateless_reset();
    int on_verify_peer(gnutls_session_t session);

    void on_timer(ngtcp2_tstamp now);
    void route_cid(std::string cid);
    // Brings the endpoint's view of the peer's reset tokens up to date with
    // the connection IDs in use; none once the connection has ended.
    void sync_peer_tokens();
    void fail_local(int liberr, ngtcp2_tstamp now);
    void enter_closing(ConnectionError why, ngtcp2_tstamp now, bool send_close, const ngtcp2_ccerr* ccerr);
    void enter_draining(ngtcp2_tstamp now);
    void finish(ConnectionError why);
    // Ends the connection silently and unannounced: it was never one.
    void discard();
    void end_streams();
    void maybe_forget(StreamState& s);
    void return_stream_credit(StreamState& s);
    // Takes n bytes out of the unacknowledged count, waking window waiters.
    void release_unacknowledged(std::uint64_t n);
    // The transport will take nothing more of the stream: its unsent and
    // unacknowledged bytes are dropped.
    void shut_send(StreamState& s);
    ConnectionError peer_close_error() const;
    ngtcp2_tstamp closing_deadline(ngtcp2_tstamp now) const;
    ngtcp2_tstamp silence_deadline() const;

    ConnectionHost& host_;
    Params params_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    Phase phase_ = Phase::Handshaking;
    std::optional<ConnectionError> error_;
    std::string tls_refusal_;
    bool reset_received_ = false;
    bool wants_retry_ = false;
    std::shared_ptr<Signal> signal_;

    std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
    std::map<std::int64_t, bool> incoming_;  // remote streams not yet accepted, by id
    std::deque<std::int64_t> send_fifo_;
    std::uint64_t unacked_ = 0;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t packets_lost_ = 0;
    std::uint64_t bytes_acked_ = 0;

    std::vector<std::uint8_t> close_packet_;  // resent while closing if the peer talks
    ngtcp2_tstamp close_deadline_ = 0;
    // Nothing received for the idle timeout ends the connection, also when
    // our own keep-alive restarted the transport's idle timer meanwhile.
    ngtcp2_tstamp last_rx_ = 0;
    ngtcp2_tstamp last_close_resend_ = 0;
    asio::steady_timer timer_;
    ngtcp2_tstamp timer_at_ = UINT64_MAX;
    std::vector<std::string> cids_;  // our connection IDs, as routed by the endpoint
    std::vector<ResetToken> peer_tokens_;  // the peer's reset tokens, as watched by the endpoint
    ConnectionReadings final_readings_;
};

}  // namespace kestavon::net::quic

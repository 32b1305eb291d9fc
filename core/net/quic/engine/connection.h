#pragma once
// One QUIC connection inside an engine: the ngtcp2 connection, its TLS
// session, its streams, when it next needs the time, and why it ended. Used
// only by its engine, on the engine's thread; every output goes to the
// engine's outbox, every change is reported as an event.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/base/net_error.h"
#include "net/base/stream_io.h"
#include "net/quic/engine/address.h"
#include "net/quic/engine/connection_host.h"
#include "net/quic/engine/readings.h"
#include "net/quic/engine/stream_state.h"
#include "net/quic/engine/timestamp.h"
#include "net/quic/engine/transport_config.h"
#include "net/tls/tls_config.h"
#include "runtime/result.h"

namespace kestavon::net::quic {

inline constexpr std::size_t kCidLen = 16;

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

// The ngtcp2 and GnuTLS callbacks of a connection (callbacks.cpp): the only
// way into Connection's callback members.
struct ConnCallbacks;

class Connection {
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
        // engine; it proves the client's address. Empty when unproven.
        std::vector<std::uint8_t> retry_token;
        // Server, unproven address: the handshake must finish within this.
        std::optional<std::chrono::milliseconds> unproven_life;
        Address remote;
        std::shared_ptr<const TlsConfig> tls;
        const char* server_name = nullptr;
    };

    Connection(ConnectionHost& host, ConnId id, Params params);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Builds the ngtcp2 connection and TLS session; reads nothing of the
    // engine that changes. Failures as StartFailure says; the connection is
    // then unusable and must be dropped.
    rt::Result<void, StartFailure> start(Timestamp now);
    // Routes the connection's first IDs to it: it is part of the engine.
    void attach();

    // --- driven by the engine ---
    void on_packet(const Address& from, const std::uint8_t* data, std::size_t len, Timestamp now);
    // Writes what ngtcp2 and the streams have to send, within the send
    // quantum, into the outbox.
    void write_pass(Timestamp now);
    // When the connection next needs on_expiry; kNever once closed.
    Timestamp expiry() const;
    void on_expiry(Timestamp now);
    // A stateless reset arrived whose last 16 bytes are `token`: ends the
    // connection when the peer gave us that token; returns whether it did.
    bool take_stateless_reset(const std::uint8_t* token);

    // --- application side ---
    // Closes with an application code and reason; the close goes out at
    // once. Nothing when the connection has already ended.
    void close_application(std::uint64_t code, std::string_view reason, Timestamp now);
    // Ends the connection without a packet.
    void abandon(ConnectionError why);
    // Server: ends a handshake still under way without a word and without
    // offering it to accept, to make room for a newer attempt; whether it
    // was one.
    bool drop_unfinished();
    // Server: the DCID of the client's Initials when they echoed a Retry
    // token (the ID the token was bound to); none when unproven.
    std::optional<ngtcp2_cid> proven_initial_dcid() const {
        if (params_.retry_token.empty()) return std::nullopt;
        return params_.initial_dcid;
    }
    // A server's first packet was refused by the transport until the client
    // proves its address: the engine answers with a Retry and forgets the
    // connection, which is never offered to accept.
    bool wants_retry() const { return wants_retry_; }

    ConnId id() const { return id_; }
    Phase phase() const { return phase_; }
    bool established() const { return phase_ == Phase::Established; }
    bool ended() const { return phase_ >= Phase::Closing; }
    const std::optional<ConnectionError>& error() const { return error_; }
    bool server() const { return params_.server; }
    Address remote() const;
    ConnectionReadings readings() const;
    std::vector<std::vector<std::uint8_t>> peer_certificates() const;
    std::string negotiated_alpn() const;

    // --- streams (connection_streams.cpp) ---
    // A new local stream; none while the peer's stream limit is used up or
    // the handshake is not confirmed.
    std::optional<StreamId> open_stream(bool bidi);
    // The next stream the peer opened of that kind (also after the
    // connection ended); none when there is none.
    std::optional<StreamId> take_incoming(bool bidi);
    // Up to buf.size() bytes of the stream; 0 at its end. None: nothing to
    // return yet (wait for Readable). Failures: ClosedStream (stopped, or no
    // such stream), Reset(code), ConnectionLost.
    rt::Result<std::optional<std::size_t>, StreamFailure> read(StreamId id, std::span<std::uint8_t> buf);
    // Takes every byte of `data` for sending; false: not now (the send window
    // is full, wait for WindowFreed; or the peer shut the stream and its code
    // is not known yet, wait for SendChanged). Failures: Stopped(code),
    // ConnectionLost, ClosedStream (finished, reset or no such stream).
    rt::Result<bool, StreamFailure> write(StreamId id, const rt::SharedBytes& data);
    // Ends the sending side after what was written. Failures as write's.
    rt::Result<void, StreamFailure> finish(StreamId id);
    // Abandons the sending side with an application code (once).
    void reset(StreamId id, std::uint64_t code);
    // Asks the peer to stop sending, with an application code; what arrived
    // and was not read is dropped and its credit returned.
    void stop(StreamId id, std::uint64_t code);
    void mark_bulk(StreamId id);
    // Whether nothing written waits in our sending side any more (true also
    // for a stream that will send nothing more). Fails with ConnectionLost
    // once the connection has ended.
    rt::Result<bool, StreamFailure> handed_over(StreamId id);
    // The application let go of one half of a stream: a receiving half not
    // read to its end asks the peer to stop; a sending half neither finished
    // nor reset is finished, so what was written still arrives.
    void release_recv(StreamId id);
    void release_send(StreamId id);
    StreamState* stream(StreamId id);
    // Streams whose state is still kept, and received bytes nobody has read.
    std::size_t stream_count() const { return streams_.size(); }
    std::size_t buffered_bytes() const;

    // --- engine's bookkeeping ---
    bool delivered = false;           // queued for accept (incoming connections only)
    bool exposed = false;             // the application knows it: kept until released
    bool released = false;            // the application let go of it
    std::uint32_t queued_events = 0;  // connection-wide events queued, by kind bit
    bool touched = false;             // changed since the last write pass
    Timestamp armed_at = kNever;      // its place among the engine's timers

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

    void route_cid(std::string cid);
    // Brings the engine's view of the peer's reset tokens up to date with
    // the connection IDs in use; none once the connection has ended.
    void sync_peer_tokens();
    void fail_local(int liberr, Timestamp now);
    void enter_closing(ConnectionError why, Timestamp now, bool send_close, const ngtcp2_ccerr* ccerr);
    void enter_draining(Timestamp now);
    void finish(ConnectionError why);
    // Ends the connection silently and unannounced: it was never one.
    void discard();
    void end_streams();
    void maybe_forget(StreamState& s);
    void return_stream_credit(StreamState& s);
    void consumed(StreamState& s, std::size_t n);
    // Puts a stream with data to send in line: bulk streams behind every
    // other, each kind in the order it came.
    void queue_send(StreamState& s);
    void reset_stream(StreamState& s, std::uint64_t code);
    void stop_stream(StreamState& s, std::uint64_t code);
    void release_half(StreamState& s);
    // Takes n bytes out of the unacknowledged count, reporting a window that
    // has room again.
    void release_unacknowledged(std::uint64_t n);
    // The transport will take nothing more of the stream: its unsent and
    // unacknowledged bytes are dropped.
    void shut_send(StreamState& s);
    void readable(StreamState& s);
    void send_changed(StreamState& s);
    void emit(EventKind kind) { host_.emit({kind, id_, -1}); }
    StreamFailure lost() const;
    ConnectionError peer_close_error() const;
    Timestamp closing_deadline(Timestamp now) const;
    Timestamp silence_deadline() const;

    ConnectionHost& host_;
    ConnId id_;
    Params params_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    Phase phase_ = Phase::Handshaking;
    std::optional<ConnectionError> error_;
    std::string tls_refusal_;
    bool reset_received_ = false;
    bool wants_retry_ = false;

    std::unordered_map<std::int64_t, std::unique_ptr<StreamState>> streams_;
    std::map<std::int64_t, bool> incoming_;  // remote streams not yet accepted, by id
    std::deque<std::int64_t> send_fifo_;
    std::uint64_t unacked_ = 0;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t packets_lost_ = 0;
    std::uint64_t bytes_acked_ = 0;

    std::vector<std::uint8_t> close_packet_;  // resent while closing if the peer talks
    Address close_to_;
    Timestamp close_deadline_ = 0;
    // Nothing received for the idle timeout ends the connection, also when
    // our own keep-alive restarted the transport's idle timer meanwhile.
    std::optional<Timestamp> last_rx_;
    Timestamp last_close_resend_ = 0;
    std::vector<std::string> cids_;        // our connection IDs, as routed by the engine
    std::vector<ResetToken> peer_tokens_;  // the peer's reset tokens, as watched by the engine
    ConnectionReadings final_readings_;
};

}  // namespace kestavon::net::quic

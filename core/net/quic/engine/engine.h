#pragma once
// The QUIC endpoint as a state machine without I/O: one engine per UDP
// socket, both roles at once. It is fed the datagrams that arrived, the time
// and the application's commands; it is drained for the datagrams to send,
// the one time it next needs to be woken, and events that name what changed.
// It reads no clock, takes no lock and touches no socket: one driver owns it
// and calls it from one thread at a time (ngtcp2's own contract, one level
// up).
//
// The driver's loop:
//   on_datagram(...) for each datagram read, on_expiry(now) when
//   next_expiry() has passed, any commands; then write(now) once; send every
//   datagram of outbox() and clear it; take next_event() until none and
//   serve the waits each names; sleep until next_expiry() or more input.
// next_expiry() is exact only after write(): every change marks its
// connection, and write() writes and re-arms each marked one.
//
// What the engine does on its own: routing by connection ID (one length for
// every ID we issue, so short headers need no length), Retry when too many
// handshakes have not proven their address, a stateless reset (smaller than
// its trigger, within a budget) for a short packet of no connection, version
// negotiation for a padded Initial of another version, a pending-incoming
// bound whose oldest unfinished handshake makes room for a newcomer, and each
// connection's keep-alive, idle and closing timers. Flow control stays here:
// a stream's unread bytes are bounded by its receive window and the
// connection's by its own, and credit returns only as the application reads.
//
// Connections are named by ConnId. One the application knows (dialled, or
// taken from take_accepted()) is kept, with its unread stream data, until
// release(); every other is forgotten once closed.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/base/net_error.h"
#include "net/base/stream_io.h"
#include "net/quic/engine/address.h"
#include "net/quic/engine/address_validation.h"
#include "net/quic/engine/connection.h"
#include "net/quic/engine/connection_host.h"
#include "net/quic/engine/event.h"
#include "net/quic/engine/handshake_table.h"
#include "net/quic/engine/outbox.h"
#include "net/quic/engine/pushed_out.h"
#include "net/quic/engine/readings.h"
#include "net/quic/engine/reset_budget.h"
#include "net/quic/engine/timestamp.h"
#include "net/quic/engine/transport_config.h"
#include "net/tls/tls_config.h"
#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net::quic {

struct EngineLimits {
    // Unaccepted incoming connections (in handshake or waiting for accept).
    // Spoofed attempts cannot fill them: past a few unproven ones, clients
    // must echo a Retry token first. Proven ones are capped per host
    // (TransportConfig::incoming_handshakes_per_address): past it a host
    // proves itself again, and its newcomer ends that host's oldest
    // unfinished handshake; when the places are taken all the same, a new
    // attempt ends the oldest of the host holding the most.
    std::size_t max_pending_incoming = 64;
    AddressValidation::Limits validation{};
    // The names of handshakes pushed out after proving their address, kept
    // so that their clients' resends are not taken as newcomers (see
    // PushedOut), in bytes: some 1,800 names of 72 bytes.
    std::size_t pushed_out_memory = 128 * 1024;
    // Stateless resets: a burst, then so many per second.
    std::uint32_t reset_burst = 32;
    std::uint32_t resets_per_second = 64;
};

class Engine final : private ConnectionHost {
public:
    // `local` is the socket's own address (its family is the only one dials
    // may target); `server_tls` serves every incoming handshake. Draws the
    // stateless-reset and token keys (64 random bytes each).
    Engine(Address local, std::shared_ptr<const TlsConfig> server_tls,
           std::shared_ptr<const TransportConfig> transport, EngineLimits limits = {});
    // Wipes the keys. Connections are freed without a word: call shutdown()
    // first and send what it queued to tell the peers.
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- input ---
    // One datagram as it arrived from `from`. Never fails: what is no QUIC,
    // or not for us, is dropped or answered as QUIC says (Retry, stateless
    // reset, version negotiation), within the bounds above.
    void on_datagram(std::span<const std::uint8_t> datagram, const Address& from, Timestamp now);
    // Runs every timer due by `now` (retransmission, pacing, keep-alive, idle
    // and handshake limits, the end of closing periods).
    void on_expiry(Timestamp now);

    // --- output ---
    // One write pass over every connection changed since the last one, into
    // the outbox; re-arms their timers and forgets connections that are done.
    void write(Timestamp now);
    Outbox& outbox() override { return outbox_; }
    // The earliest time on_expiry must run; kNever when nothing is due.
    Timestamp next_expiry() const;
    // The connections the last write() went over (their readings may have
    // changed).
    std::span<const ConnId> written() const { return written_; }
    // What changed, oldest first; none when nothing did.
    std::optional<Event> next_event();
    bool has_events() const { return !events_.empty(); }
    // Refusals worth a log line (each once until its cause clears), for the
    // driver to log; none when there is none.
    std::optional<std::string> next_notice();

    // --- the endpoint ---
    // A dial built (its ngtcp2 connection and TLS session) but not yet part
    // of the engine.
    class PreparedDial {
    public:
        ConnId id() const { return conn_->id(); }

    private:
        friend class Engine;
        explicit PreparedDial(std::unique_ptr<Connection> c) : conn_(std::move(c)) {}
        std::unique_ptr<Connection> conn_;
    };
    // Builds a dial without changing the engine, so that it may run on any
    // thread while the engine's own thread goes on (it reads only what never
    // changes after construction). The caller checks that `remote` is a
    // unicast address worth dialling. Failures: InvalidRemoteAddress (port
    // 0, no family, or not the socket's family), NoDefaultClientConfig (no
    // TLS configuration of the client role, or one that cannot make a
    // session), InvalidServerName, UnsupportedVersion.
    rt::Result<PreparedDial, ConnectError> prepare_dial(const Address& remote, std::shared_ptr<const TlsConfig> tls,
                                                        const char* server_name, Timestamp now) const;
    // On the engine's thread: the dial joins the engine and its first flight
    // goes out with the next write(). After close_all() it ends at once
    // (LocallyClosed).
    ConnId start_dial(PreparedDial dial);
    // Both at once; also fails with EndpointStopping after close_all().
    rt::Result<ConnId, ConnectError> connect(const Address& remote, std::shared_ptr<const TlsConfig> tls,
                                             const char* server_name, Timestamp now);
    // The next incoming connection whose handshake finished, successfully or
    // not (error() tells); the caller owns it from here (release() it).
    std::optional<ConnId> take_accepted();
    // Closes every connection with the code and reason and accepts nothing
    // more; dials fail with EndpointStopping from now on.
    void close_all(std::uint64_t code, std::string_view reason, Timestamp now);
    // Ends every connection at once, without its closing exchange.
    void drop_all();
    // close_all(0, "shutdown") and drop_all(): for an engine about to go;
    // the closes are in the outbox.
    void shutdown(Timestamp now);
    bool closed() const { return closed_; }
    // Connections not yet done with their closing exchange.
    std::size_t connection_count() const { return live_; }
    // The stateless-reset token this engine issues for a connection ID.
    ResetToken reset_token_for(std::span<const std::uint8_t> cid) const;
    const Address& local_address() const { return local_; }
    const TransportConfig& transport() const override { return *transport_; }

    // --- one connection; an unknown id acts as a connection that ended ---
    // Dialled: the server confirmed the handshake. Incoming: it completed.
    bool established(ConnId conn) const;
    // Why it ended; none while it is open.
    std::optional<ConnectionError> error(ConnId conn) const;
    Address remote(ConnId conn) const;
    ConnectionReadings readings(ConnId conn) const;
    std::vector<std::vector<std::uint8_t>> peer_certificates(ConnId conn) const;
    std::string alpn(ConnId conn) const;
    // Closes with an application code and reason (the close is in the next
    // write); nothing is sent for one that has already ended.
    void close(ConnId conn, std::uint64_t code, std::string_view reason, Timestamp now);
    // The application let go of the connection: closed with code 0 and no
    // reason if still open, forgotten once closed.
    void release(ConnId conn, Timestamp now);

    // --- its streams (see Connection for each one's results) ---
    // A new stream; none while the peer's limit is used up or the handshake
    // is not confirmed (wait for StreamCredit or Established). Fails with the
    // connection's error once it has ended.
    rt::Result<std::optional<StreamId>, ConnectionError> open_stream(ConnId conn, bool bidi);
    // The next stream the peer opened; none: wait for StreamIncoming. Fails
    // with the connection's error once it has ended and none is left.
    rt::Result<std::optional<StreamId>, ConnectionError> take_incoming(ConnId conn, bool bidi);
    rt::Result<std::optional<std::size_t>, StreamFailure> read(ConnId conn, StreamId id,
                                                               std::span<std::uint8_t> buf);
    rt::Result<bool, StreamFailure> write(ConnId conn, StreamId id, const rt::SharedBytes& data);
    rt::Result<void, StreamFailure> finish(ConnId conn, StreamId id);
    void reset(ConnId conn, StreamId id, std::uint64_t code);
    void stop(ConnId conn, StreamId id, std::uint64_t code);
    void mark_bulk(ConnId conn, StreamId id);
    rt::Result<bool, StreamFailure> handed_over(ConnId conn, StreamId id);
    void release_recv(ConnId conn, StreamId id);
    void release_send(ConnId conn, StreamId id);
    // Streams kept and unread bytes held, for tests and benchmarks.
    std::size_t stream_count(ConnId conn) const;
    std::size_t buffered_bytes(ConnId conn) const;
    // Whether the connection keeps stream `id`, opened by either side.
    bool keeps_stream(ConnId conn, StreamId id);
    // The bytes the names of pushed-out handshakes take, for tests.
    std::size_t pushed_out_bytes() const { return pushed_out_.bytes(); }

private:
    // --- ConnectionHost ---
    const Address& local() const override { return local_; }
    ResetToken reset_token(const ngtcp2_cid& cid) const override;
    void route(std::string_view cid, Connection& conn) override;
    void unroute(std::string_view cid, const Connection& conn) override;
    void watch_reset_token(const ResetToken& token, Connection& conn) override;
    void unwatch_reset_token(const ResetToken& token, const Connection& conn) override;
    void connection_ready(Connection& conn) override;
    void connection_gone(Connection& conn) override;
    void emit(const Event& e) override;

    // --- incoming attempts and strangers (engine_incoming.cpp) ---
    void accept_initial(std::span<const std::uint8_t> d, const Address& from, const ngtcp2_pkt_hd& hd,
                        Timestamp now);
    void answer_unknown_short(std::span<const std::uint8_t> d, const Address& from, const std::uint8_t* dcid,
                              std::size_t dcidlen, Timestamp now);
    // The Initial's Retry token, when it is one of ours and still holds: the
    // client's original DCID. Sets `refuse` for a token of ours that no
    // longer holds (expired, another address), which the client must hear.
    std::optional<ngtcp2_cid> verify_retry_token(const Address& from, const ngtcp2_pkt_hd& hd, Timestamp now,
                                                 bool& refuse) const;
    void send_retry(const Address& from, const ngtcp2_pkt_hd& hd, Timestamp now);
    void refuse_token(const Address& from, const ngtcp2_pkt_hd& hd);
    void send_version_negotiation(std::size_t trigger_len, const Address& from, const ngtcp2_version_cid& vc);
    // Ends the oldest incoming handshake under way, silently, so that a new
    // attempt gets its place; false when every pending place is held by a
    // finished connection waiting for accept.
    bool make_room(Timestamp now);
    // Ends an unfinished incoming handshake to give its place to another,
    // and remembers it if it proved its address: its client's resends stay
    // out.
    void push_out(Connection& conn, Timestamp now);
    // A handshake completed, failed or its connection ended.
    void settle_handshake(Connection& conn);

    Connection* find(ConnId id) const;
    // The connection changed: written and re-armed by the next write().
    void touch(Connection& conn);
    void rearm(Connection& conn);
    void reap();
    ConnId next_id() const { return next_id_.fetch_add(1, std::memory_order_relaxed); }
    ConnectionHost& host() const { return const_cast<Engine&>(*this); }

    Address local_;
    std::shared_ptr<const TlsConfig> server_tls_;
    std::shared_ptr<const TransportConfig> transport_;
    EngineLimits limits_;
    std::array<std::uint8_t, 64> reset_secret_{};
    std::array<std::uint8_t, 64> token_secret_{};  // the key of our Retry tokens
    AddressValidation validation_;
    HandshakeTable handshakes_;
    PushedOut pushed_out_;
    // Each refusal is noted once until its cause has cleared.
    bool noted_table_full_ = false;
    ResetBudget resets_;
    Outbox outbox_;

    // Also taken by prepare_dial on other threads.
    mutable std::atomic<ConnId> next_id_{1};
    std::unordered_map<ConnId, std::unique_ptr<Connection>> conns_;
    std::size_t live_ = 0;  // not yet gone
    // Looked up per datagram by a view of its connection ID, with no string
    // made for it.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
    };
    std::unordered_map<std::string, Connection*, CidHash, std::equal_to<>> by_cid_;
    // The peers' reset tokens, so that a datagram for an unknown connection ID
    // costs one lookup. The hash is keyed: a stranger cannot aim its guesses
    // at one bucket.
    struct TokenHash {
        std::array<std::uint8_t, 16> key;
        std::size_t operator()(const ResetToken& token) const;
    };
    std::unordered_multimap<ResetToken, Connection*, TokenHash> reset_tokens_;
    std::deque<ConnId> accept_queue_;
    std::size_t pending_incoming_ = 0;
    bool closed_ = false;

    std::set<std::pair<Timestamp, ConnId>> timers_;
    std::vector<ConnId> touched_;
    std::vector<ConnId> written_;
    std::vector<ConnId> dead_;
    std::deque<Event> events_;
    bool accept_ready_queued_ = false;
    std::deque<std::string> notices_;
};

}  // namespace kestavon::net::quic

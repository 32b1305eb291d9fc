#pragma once
// The QUIC endpoint's engine: one UDP socket that accepts and dials, the table
// that routes packets to connections by connection ID, the accept queue, the
// stateless-reset and token keys, and the driver that reads the socket. Every
// piece of state sits behind the endpoint's lock (EndpointGuard); the driver
// and application tasks take it for short, non-blocking steps and never wait
// while holding it.

#include <ngtcp2/ngtcp2.h>
#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/base/net_error.h"
#include "net/quic/detail/address_validation.h"
#include "net/quic/detail/handshake_table.h"
#include "net/quic/detail/quic_conn.h"
#include "net/quic/detail/reset_budget.h"
#include "net/quic/detail/connection_host.h"
#include "net/quic/detail/endpoint_guard.h"
#include "net/tls/tls_config.h"
#include "net/quic/transport_config.h"
#include "net/quic/detail/udp_batch.h"

namespace kestavon::net::quic {

class ShutdownHub;

class EndpointCore final : public ConnectionHost, public std::enable_shared_from_this<EndpointCore> {
public:
    // Unaccepted incoming connections (in handshake or waiting for accept).
    // Spoofed attempts cannot fill them: past a few unproven ones, clients
    // must echo a Retry token first. Proven ones are capped per address
    // (Timings::incoming_handshakes_per_address), a newcomer ending that
    // address's oldest unfinished handshake; when the places are taken all
    // the same, a new attempt ends the oldest unfinished handshake of the
    // address holding the most.
    static constexpr std::size_t kMaxPendingIncoming = 64;
    static constexpr AddressValidation::Limits kValidation{};
    // Stateless resets: a burst, then so many per second.
    static constexpr std::uint32_t kResetBurst = 32;
    static constexpr std::uint32_t kResetsPerSecond = 64;

    EndpointCore(asio::ip::udp::socket socket, std::shared_ptr<const TlsConfig> server_tls,
                 std::shared_ptr<const TransportConfig> transport);
    ~EndpointCore() override;

    // Starts the driver. Fails when the socket's local address cannot be read.
    // From here on the io_context's shutdown destroys the waits still
    // suspended on this endpoint (see ShutdownHub).
    rt::Result<void, NetError> start();

    asio::ip::udp::endpoint local_endpoint() const { return local_; }
    // Fires when a connection is ready to be accepted, one ended, or the
    // endpoint closed.
    const std::shared_ptr<Signal>& signal() const { return signal_; }

    // --- with the lock held ---
    // Starts a dial; the connection is in the table and its first flight sent.
    rt::Result<std::shared_ptr<QuicConn>, ConnectError> connect(const asio::ip::udp::endpoint& remote,
                                                                std::shared_ptr<const TlsConfig> tls,
                                                                const char* server_name);
    // The next finished incoming connection (handshake done or failed), if any.
    std::shared_ptr<QuicConn> take_accepted();
    bool closed() const { return closed_; }
    // Closes every connection with the code and reason; accepts nothing more.
    void close_all(std::uint64_t code, std::string_view reason);
    // Ends every connection without its closing exchange.
    void drop_all();
    std::size_t connection_count() const { return conns_.size(); }

    // --- ConnectionHost ---
    EndpointGuard& guard() override { return guard_; }
    const asio::any_io_executor& executor() const override { return ex_; }
    std::weak_ptr<ConnectionHost> weak_host() override { return weak_from_this(); }
    const TransportConfig& transport() const override { return *transport_; }
    const ngtcp2_addr& local_addr() const override { return local_addr_; }
    UdpSender& sender() override { return sender_; }
    void flush_sends() override { sender_.flush(); }
    // Differs between endpoints; also without the lock.
    ResetToken reset_token(const ngtcp2_cid& cid) const override;
    void route(std::string_view cid, const std::shared_ptr<QuicConn>& conn) override;
    void unroute(std::string_view cid, const QuicConn& conn) override;
    void watch_reset_token(const ResetToken& token, QuicConn& conn) override;
    void unwatch_reset_token(const ResetToken& token, const QuicConn& conn) override;
    void connection_ready(QuicConn& conn) override;
    void connection_gone(QuicConn& conn) override;

private:
    void start_wait();
    void on_readable();
    void handle_datagram(const Datagram& d, ngtcp2_tstamp now,
                         std::vector<std::shared_ptr<QuicConn>>& touched);
    void accept_initial(const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now,
                        std::vector<std::shared_ptr<QuicConn>>& touched);
    void answer_unknown_short(const Datagram& d, const std::uint8_t* dcid, std::size_t dcidlen);
    // The Initial's Retry token, when it is one of ours and still holds: the
    // client's original DCID. Sets `refuse` for a token of ours that no
    // longer holds (expired, another address), which the client must hear.
    std::optional<ngtcp2_cid> verify_retry_token(const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now,
                                                 bool& refuse) const;
    void send_retry(const Datagram& d, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp now);
    void refuse_token(const Datagram& d, const ngtcp2_pkt_hd& hd);
    void send_version_negotiation(const Datagram& d, const ngtcp2_version_cid& vc);
    // Ends the oldest incoming handshake under way of the address holding
    // the most, silently, so that a new attempt gets its place; false when every pending place is held by a
    // finished connection waiting for accept.
    bool make_room();
    // A handshake completed, failed or its connection ended.
    void settle_handshake(QuicConn& conn);
    asio::ip::udp::endpoint to_socket_family(asio::ip::udp::endpoint remote) const;

    // Declared first: the signals below belong to it.
    EndpointGuard guard_;
    asio::any_io_executor ex_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint local_;
    ngtcp2_sockaddr_union local_storage_{};
    ngtcp2_addr local_addr_{};
    std::shared_ptr<const TlsConfig> server_tls_;
    std::shared_ptr<const TransportConfig> transport_;
    std::array<std::uint8_t, 64> reset_secret_{};
    std::array<std::uint8_t, 64> token_secret_{};  // the key of our Retry tokens
    AddressValidation validation_{kValidation};
    HandshakeTable handshakes_{transport_->incoming_handshakes_per_address};
    // Logged once until its cause has cleared (the handshake table tells
    // for the cap per address).
    bool logged_table_full_ = false;
    ResetBudget resets_{kResetBurst, kResetsPerSecond};
    UdpSender sender_;
    UdpReceiver receiver_;
    std::vector<Datagram> rx_;

    // Looked up per datagram by a view of its connection ID, with no string
    // made for it.
    struct CidHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
    };
    std::unordered_map<std::string, std::shared_ptr<QuicConn>, CidHash, std::equal_to<>> by_cid_;
    // The peers' reset tokens, so that a datagram for an unknown connection ID
    // costs one lookup. The hash is keyed: a stranger cannot aim its guesses
    // at one bucket.
    struct TokenHash {
        std::array<std::uint8_t, 16> key;
        std::size_t operator()(const ResetToken& token) const;
    };
    std::unordered_multimap<ResetToken, QuicConn*, TokenHash> reset_tokens_;
    std::unordered_set<std::shared_ptr<QuicConn>> conns_;
    std::deque<std::shared_ptr<QuicConn>> accept_queue_;
    std::size_t pending_incoming_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    std::shared_ptr<Signal> signal_ = guard_.make_signal();
    std::shared_ptr<ShutdownHub> hub_;
};

}  // namespace kestavon::net::quic

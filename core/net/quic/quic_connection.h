#pragma once
// The application's handle to one QUIC connection. Shared: every clone, and
// every stream half opened on it, keeps the connection (and its endpoint) up;
// releasing the last one closes a connection that is still open, with
// application code 0 and no reason.
//
// All waits honour asio cancellation (they complete by throwing
// asio::error::operation_aborted and change nothing).

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/base/net_error.h"
#include "net/quic/engine/readings.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace kestavon::net {

namespace quic {
class Driver;
class ConnInfo;
}  // namespace quic
class QuicSendStream;
class QuicRecvStream;

// Both halves of a bidirectional stream.
struct BiStream {
    std::unique_ptr<QuicSendStream> send;
    std::unique_ptr<QuicRecvStream> recv;
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
public:
    QuicConnection(std::shared_ptr<quic::Driver> driver, std::shared_ptr<quic::ConnInfo> info);
    ~QuicConnection();
    QuicConnection(const QuicConnection&) = delete;
    QuicConnection& operator=(const QuicConnection&) = delete;

    // Until the handshake is confirmed by both sides, or the connection ended.
    asio::awaitable<rt::Result<void, ConnectionError>> handshake();

    // Opening waits while the peer's limit of concurrently open streams of
    // that kind is used up. All four fail once the connection has ended.
    asio::awaitable<rt::Result<BiStream, ConnectionError>> open_bi();
    asio::awaitable<rt::Result<BiStream, ConnectionError>> accept_bi();
    asio::awaitable<rt::Result<std::unique_ptr<QuicSendStream>, ConnectionError>> open_uni();
    asio::awaitable<rt::Result<std::unique_ptr<QuicRecvStream>, ConnectionError>> accept_uni();

    // Closes at once with an application code and reason; does not wait.
    // Nothing is sent when the connection has already ended.
    void close(std::uint64_t code, std::string_view reason);
    // Until the connection has ended (by either side, idle timeout or reset);
    // returns why.
    asio::awaitable<ConnectionError> closed();
    // Why it ended; none while it is open.
    std::optional<ConnectionError> close_reason() const;

    // The peer's address as the transport currently sees it.
    asio::ip::udp::endpoint remote_address() const;
    // The certificates the peer presented (DER, end entity first).
    std::vector<std::vector<std::uint8_t>> peer_certificates() const;
    std::string alpn() const;

    // Round-trip estimate: the smoothed one once sampled, else the initial one.
    std::chrono::nanoseconds rtt() const;
    // Packets sent and packets declared lost, since the start.
    quic::ConnectionReadings readings() const;
    // 100 x lost / sent (a divisor of 0 counts as 1).
    float loss_percent() const;
    // How long close_gracefully lets the peer close first.
    std::chrono::milliseconds close_grace() const;
    // The clock the connection's endpoint runs on (its Timings').
    const rt::Clock& clock() const;

    // Streams whose state the transport still keeps, and received bytes
    // nobody has read: for tests and benchmarks of what a peer can make us
    // hold.
    asio::awaitable<std::size_t> kept_streams() const;
    asio::awaitable<std::size_t> buffered_bytes() const;
    // Whether the transport keeps stream `id` (RFC 9000 numbering), opened
    // by either side, for tests.
    asio::awaitable<bool> keeps_stream(std::int64_t id) const;

    // Internal, for the stream halves: the driver and the connection's id.
    quic::Driver& driver() const { return *driver_; }
    std::uint64_t id() const;

private:
    std::unique_ptr<QuicSendStream> make_send(std::int64_t id);
    std::unique_ptr<QuicRecvStream> make_recv(std::int64_t id);

    std::shared_ptr<quic::Driver> driver_;
    std::shared_ptr<quic::ConnInfo> info_;
};

}  // namespace kestavon::net

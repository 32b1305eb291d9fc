#pragma once
// The one driver of an endpoint's engine: the only code that touches its
// datagram port, its timer and its clock. Everything runs on one strand, in
// one coroutine that waits for the first of three things (the port is
// readable, the timer is due, a command changed the engine) and then takes
// one step:
//
//   read up to 8 batches from the port and feed them in; run the timers due;
//   serve the waits the engine's events name; one write pass, flushed to the
//   port in one call; publish what handles read without waiting; arm the
//   timer for the engine's next expiry.
//
// The handles (DeviceEndpoint, QuicConnection, the stream halves) are
// senders of commands: each call posts to the strand, and each wait parks
// there until an event lets it finish. Connections and streams are named by
// the engine's ids.
//
// Parameters: the datagram port (the endpoint's UDP socket as UdpPort, or a
// port of a simulated network) and the clock (rt::steady_clock(), or a
// virtual clock: every time the engine is given and every wait of the timer
// is the clock's).
//
// Lifetime: start() returns the driver's pointer; when its last copy goes,
// the engine is shut down on the strand (every connection closed, the closes
// sent) and the port closed. An io_context that shuts down while waits are
// parked (or a virtual clock that abandons its sleepers) makes the driver
// destroy those waits with their coroutines, as asio does with its own
// operations: the timer's and the port's pending waits carry a guard whose
// destruction without a call says so.
//
// Waits honour asio cancellation: a cancelled one completes by throwing
// asio::error::operation_aborted and changes nothing (a value already
// handed over is not lost: the wait then finished first).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/base/net_error.h"
#include "net/base/stream_io.h"
#include "net/quic/driver/conn_info.h"
#include "net/quic/driver/datagram_port.h"
#include "net/quic/driver/driver_timer.h"
#include "net/quic/driver/wait_table.h"
#include "net/quic/engine/engine.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net::quic {

class Driver {
public:
    struct Setup {
        asio::any_io_executor executor;
        std::unique_ptr<DatagramPort> port;
        std::shared_ptr<const rt::Clock> clock;
        std::shared_ptr<const TlsConfig> server_tls;
        std::shared_ptr<const TransportConfig> transport;
        EngineLimits limits{};
    };
    // Starts the driver's coroutine on a strand of `executor`.
    static std::shared_ptr<Driver> start(Setup setup);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // --- what never changes (any thread) ---
    Address local_address() const { return local_; }
    const TransportConfig& transport() const { return *transport_; }
    const rt::Clock& clock() const { return *clock_; }
    ResetToken reset_token_for(std::span<const std::uint8_t> cid) const {
        return engine_.reset_token_for(cid);
    }

    // --- the endpoint (any thread) ---
    // Builds the dial at once (so its errors are known: EndpointStopping
    // after close_all(), and Engine::prepare_dial's) and starts it on the
    // strand.
    rt::Result<std::shared_ptr<ConnInfo>, ConnectError> connect(const Address& remote,
                                                                std::shared_ptr<const TlsConfig> tls,
                                                                const char* server_name);
    // The next incoming connection whose handshake finished, successfully or
    // not (its error() tells); none once close_all() ran. The caller
    // release()s it.
    asio::awaitable<std::optional<std::shared_ptr<ConnInfo>>> accept();
    void close_all(std::uint64_t code, std::string reason);
    bool closing() const { return closing_.load(); }
    void drop_all();
    // Until no connection is left, closing exchanges included.
    asio::awaitable<void> wait_idle();
    // As of the last step; 0 from drop_all() on until a connection comes
    // after it.
    std::size_t connection_count() const;

    // --- one connection (any thread); see Engine for the results ---
    asio::awaitable<rt::Result<void, ConnectionError>> handshake(ConnId conn);
    asio::awaitable<rt::Result<StreamId, ConnectionError>> open_stream(ConnId conn, bool bidi);
    asio::awaitable<rt::Result<StreamId, ConnectionError>> accept_stream(ConnId conn, bool bidi);
    asio::awaitable<ConnectionError> closed(ConnId conn);
    void close(ConnId conn, std::uint64_t code, std::string reason);
    // The handle let go of it: closed with code 0 if still open.
    void release(ConnId conn);
    // Streams kept and unread bytes held, for tests and benchmarks.
    asio::awaitable<std::size_t> stream_count(ConnId conn);
    asio::awaitable<std::size_t> buffered_bytes(ConnId conn);
    asio::awaitable<bool> keeps_stream(ConnId conn, StreamId id);

    // --- its streams (any thread) ---
    // 0 at the end (or for an empty `buf`). Failures as Engine::read's.
    asio::awaitable<rt::Result<std::size_t, StreamFailure>> read(ConnId conn, StreamId id,
                                                                 std::span<std::uint8_t> buf);
    // Waits while the connection's send window is full. Failures as
    // Engine::write's.
    asio::awaitable<rt::Result<void, StreamFailure>> write(ConnId conn, StreamId id, rt::SharedBytes data);
    asio::awaitable<rt::Result<void, StreamFailure>> handed_over(ConnId conn, StreamId id);
    // Commands: their failures are the stream's next operation's.
    void finish(ConnId conn, StreamId id);
    void reset(ConnId conn, StreamId id, std::uint64_t code);
    void stop(ConnId conn, StreamId id, std::uint64_t code);
    void mark_bulk(ConnId conn, StreamId id);
    void release_recv(ConnId conn, StreamId id);
    void release_send(ConnId conn, StreamId id);

private:
    struct Private {};

public:
    Driver(Private, Setup setup);

private:
    struct CancelWait;

    // --- the loop (driver.cpp) ---
    static asio::awaitable<void> run(std::shared_ptr<Driver> self);
    bool has_work() const { return readable_ || due_ || work_ || stopping_; }
    void step();
    void read_port(Timestamp now);
    void wait_for_port();
    void serve_events();
    void publish_written();
    void arm_timer();
    void wake_loop();
    // The last public pointer went: shut down, and let the loop end.
    void stop_from_outside();
    // The executor is going away with waits parked: destroy them.
    void abandon();
    Timestamp stamp() const;

    // --- commands and waits (driver_waits.cpp) ---
    // Runs `command(*this)` on the strand, then a step.
    template <class Command>
    void post(Command command);
    // Parks until `attempt(std::optional<T>&)` returns true on the strand,
    // run at once and after each event of `key`.
    template <class T, class Attempt>
    asio::awaitable<T> await(WaitKey key, Attempt attempt);
    void begin_wait(std::uint64_t id, WaitKey key, WaitTable::Attempt attempt, rt::detail::ParkedPtr op);
    void cancel_wait(std::uint64_t id);
    // The engine changed: a step is due.
    void changed();
    std::shared_ptr<ConnInfo> info_of(ConnId conn);
    std::shared_ptr<ConnInfo> adopt_accepted(ConnId conn);

    std::weak_ptr<Driver> self_;
    asio::strand<asio::any_io_executor> strand_;
    std::unique_ptr<DatagramPort> port_;
    std::shared_ptr<const rt::Clock> clock_;
    std::shared_ptr<const TransportConfig> transport_;
    Address local_;
    Engine engine_;
    std::optional<DriverTimer> timer_;  // made once the driver knows its own pointer

    // Strand-only state.
    WaitTable waits_;
    rt::detail::ParkedPtr loop_wake_;  // the loop, parked between steps
    bool readable_ = false;            // the port has datagrams for us
    bool port_waiting_ = false;        // a wait_readable is pending
    bool due_ = false;                 // the timer fired
    bool work_ = false;                // commands or finished waits changed the engine
    bool stopping_ = false;
    bool stopped_ = false;
    bool abandoned_ = false;
    std::vector<ReceivedDatagram> rx_;
    std::unordered_map<ConnId, std::shared_ptr<ConnInfo>> infos_;

    // Read from any thread.
    std::atomic<std::size_t> live_{0};
    // drop_all() calls, and how many of them the published count reflects.
    std::atomic<std::uint64_t> drops_asked_{0};
    std::atomic<std::uint64_t> drops_counted_{0};
    std::atomic<bool> closing_{false};  // close_all() called: dials fail
    std::atomic<std::uint64_t> last_wait_{0};
};

}  // namespace kestavon::net::quic

#pragma once
// A controlled device for controller tests that answers from a script: real
// QUIC on loopback with its own device key, one connection, one control
// stream. Each step of the script reads the controller's next control message
// (or acts at once) and sends its replies; the replies that need the peer's
// own state (its HelloAck nonce, the SPAKE2 reply, the Granted that proves
// the password) are built by the peer with the real password exchange.
//
// Every message the controller sends, during the script and after it, is
// recorded with its arrival time. After the script the test drives the peer:
// it sends messages, finishes the stream, closes the connection, or opens
// video frame streams with any bytes at all.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "net/base/net_error.h"
#include "net/base/timings.h"
#include "net/quic/endpoint.h"
#include "net/quic/quic_connection.h"
#include "protocol/messages.h"
#include "runtime/result.h"

namespace kestavon::testsupport {

struct PeerReply {
    enum class Kind {
        Message,          // `message` as it stands
        HelloAck,         // `message`'s HelloAck, with the peer's own nonce when its nonce is empty
        PakeReply,        // SPAKE2 side B on the script's password: AuthResult pake_reply
        ConfirmedGrant,   // `message`'s Granted with the peer's confirmation when the controller's
                          // verified, else AuthResult error {AuthFailed, "Passwort falsch"}
        FinishStream,     // the control stream's sending side is finished
        CloseConnection,  // the connection is closed with code 0 and "scripted close"
        Pause,            // nothing for `pause`, then the next reply
    };
    Kind kind = Kind::Message;
    protocol::ControlMessage message;
    std::chrono::milliseconds pause{0};

    static PeerReply send(protocol::ControlMessage m) { return {Kind::Message, std::move(m), {}}; }
    static PeerReply hello_ack(protocol::ControlMessage m) { return {Kind::HelloAck, std::move(m), {}}; }
    static PeerReply pake_reply() { return {Kind::PakeReply, {}, {}}; }
    static PeerReply confirmed_grant(protocol::ControlMessage m) {
        return {Kind::ConfirmedGrant, std::move(m), {}};
    }
    static PeerReply finish_stream() { return {Kind::FinishStream, {}, {}}; }
    static PeerReply close_connection() { return {Kind::CloseConnection, {}, {}}; }
    static PeerReply wait(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
};

struct ScriptStep {
    bool read_first = true;  // read (and record) the controller's next message before replying
    std::vector<PeerReply> replies;
};

struct ReceivedControl {
    protocol::ControlMessage message;
    std::chrono::steady_clock::time_point at;
};

class ScriptedControlledPeer {
public:
    struct Config {
        identity::DeviceKey key = identity::DeviceKey::generate();
        std::vector<ScriptStep> script;
        std::string password;           // for PakeReply and ConfirmedGrant
        bool read_after_script = true;  // false: the control stream is never read again (a stalled peer)
        net::Timings timings;
    };

    // Listens on 127.0.0.1, random port, and serves the first connection.
    static rt::Result<std::shared_ptr<ScriptedControlledPeer>, net::NetError> start(
        const asio::any_io_executor& ex, Config config);
    ~ScriptedControlledPeer();
    ScriptedControlledPeer(const ScriptedControlledPeer&) = delete;
    ScriptedControlledPeer& operator=(const ScriptedControlledPeer&) = delete;

    asio::ip::udp::endpoint address() const;
    identity::PublicKey public_key() const;
    // The peer's endpoint, to dial from it as the device would (its own
    // registration at a rendezvous server, say); it serves the first
    // connection that comes in.
    std::shared_ptr<net::DeviceEndpoint> endpoint() const;

    // Until the script has run to its end (true) or the control stream failed
    // first (false).
    asio::awaitable<bool> script_done();
    // The controller's next message, in order of arrival; none once the
    // stream has ended and everything was taken, or after `limit`.
    asio::awaitable<std::optional<ReceivedControl>> next_message(std::chrono::milliseconds limit);
    // Every message recorded so far, taken or not.
    std::vector<ReceivedControl> received() const;

    // After the script: drives the control stream and the connection.
    asio::awaitable<rt::Result<void, net::NetError>> send(protocol::ControlMessage message);
    // Any bytes at all on the control stream (broken frames).
    asio::awaitable<rt::Result<void, net::NetError>> send_raw(std::vector<std::uint8_t> bytes);
    void finish_stream();
    // Stops reading the control stream for good: the controller's writes on
    // it fail from then on. Only for a peer that does not read after its
    // script (read_after_script false).
    void stop_reading();
    // Reads the control stream again, from where the script left it: what
    // the controller sent meanwhile is recorded first, in order. Only for a
    // peer that does not read after its script, once the script is done.
    void resume_reading();
    void close_connection(const std::string& reason);
    // Opens a unidirectional stream, writes `bytes` and finishes it (or, with
    // `finish` false, leaves it open).
    asio::awaitable<rt::Result<void, net::NetError>> send_video_stream(std::vector<std::uint8_t> bytes,
                                                                       bool finish);
    // Writes more to the stream left open last, and finishes it when asked.
    asio::awaitable<rt::Result<void, net::NetError>> continue_video_stream(std::vector<std::uint8_t> bytes,
                                                                           bool finish);
    // The connection once a controller has connected.
    std::shared_ptr<net::QuicConnection> connection() const;
    // Until the connection has ended; why.
    asio::awaitable<net::ConnectionError> connection_closed();

private:
    struct State;
    explicit ScriptedControlledPeer(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace kestavon::testsupport

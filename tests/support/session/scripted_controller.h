#pragma once
// A controller that says exactly what a test tells it, over real QUIC on
// loopback: for tests of the controlled side that need a peer breaking the
// rules (late, silent, wrong order, wrong proof) as well as one keeping them.
//
// Include as "support/session/scripted_controller.h".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "identity/device_key.h"
#include "net/quic/endpoint.h"
#include "net/connect/peer_connection.h"
#include "net/framing/video_frame.h"
#include "protocol/messages.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "net/base/timings.h"
#include "security/pake.h"

namespace kestavon::testsupport {

// Two devices joined by one QUIC connection on 127.0.0.1, each end as its
// session sees it.
struct DevicePair {
    identity::DeviceKey controller_key;
    identity::DeviceKey controlled_key;
    std::shared_ptr<net::DeviceEndpoint> controller_endpoint;
    std::shared_ptr<net::DeviceEndpoint> controlled_endpoint;
    net::PeerConnection controller;  // dialled with the controlled key pinned
    net::PeerConnection controlled;  // accepted
};

// Throws std::runtime_error when the connection cannot be made.
asio::awaitable<DevicePair> connect_devices(net::Timings transport);

// What a password proof ended with, seen from the controller.
struct ProofResult {
    protocol::ControlMessage last;  // Granted, the refusal, or what else came
    bool confirmation_verified = false;
};

class ScriptedController {
public:
    // `own_key`: the key of the controller's certificate, which the password
    // proof is bound to. Its time limits are measured on `clock` (not owned):
    // a test on virtual time gives the virtual one, so that no limit runs
    // out in real time while the simulation stands still.
    ScriptedController(net::PeerConnection connection, identity::PublicKey own_key,
                       const rt::Clock* clock = rt::steady_clock().get());

    // Opens the control stream; throws when it cannot.
    asio::awaitable<void> open();

    asio::awaitable<rt::Result<void, net::NetError>> send(protocol::ControlMessage message);
    // Finishes the control stream's send half: the controller says no more.
    rt::Result<void, net::StreamFailure> finish();
    // Raw bytes on the control stream: half a frame, say.
    asio::awaitable<rt::Result<void, net::NetError>> send_bytes(std::string bytes);
    // The next control message, or Timeout when none came within `limit`
    // (also before open()).
    asio::awaitable<rt::Result<protocol::ControlMessage, net::NetError>> receive(std::chrono::milliseconds limit);
    // Skips everything but the wanted kind (Stats, Pongs, ...) until `limit`.
    asio::awaitable<rt::Result<protocol::ControlMessage, net::NetError>> receive_kind(
        protocol::ControlMessage::BodyCase kind, std::chrono::milliseconds limit);

    // Sends Hello with a fresh nonce (kept for a proof), the given version
    // (none: no version at all) and device description; returns the answer.
    asio::awaitable<rt::Result<protocol::ControlMessage, net::NetError>> hello(
        std::optional<protocol::Version> version, std::optional<protocol::DeviceInfo> device);
    // hello() with version 1.0, expecting HelloAck; throws otherwise.
    asio::awaitable<protocol::HelloAck> greet(std::optional<protocol::DeviceInfo> device);

    // The controller's half of the password proof after greet(): SPAKE2
    // side A bound to the connection, then the confirmation, then what came
    // back; `wrong_confirmation` sends 32 wrong bytes instead.
    asio::awaitable<ProofResult> prove_password(std::string password, bool wrong_confirmation);

    // The next frame the controlled side streams, or none within `limit`.
    asio::awaitable<std::optional<net::VideoFrame>> next_frame(std::chrono::milliseconds limit);

    net::PeerConnection& connection() { return connection_; }
    const protocol::HelloAck& hello_ack() const { return hello_ack_; }

private:
    net::PeerConnection connection_;
    identity::PublicKey own_key_;
    const rt::Clock* clock_;
    std::optional<net::FramedStream> control_;
    std::string nonce_;
    protocol::HelloAck hello_ack_;
};

// Standard messages.
protocol::ControlMessage approval_request();
protocol::ControlMessage ping(std::uint64_t seq, std::optional<std::uint64_t> sent_at_ms);
protocol::ControlMessage bye(std::int32_t reason, std::string detail);
protocol::ControlMessage input_move(float x, float y);

}  // namespace kestavon::testsupport

#pragma once
// A rendezvous server for tests and for starting by hand. It speaks the real
// protocol: QUIC with "kestavon/1", its own Ed25519 key, a device certificate
// required from every client, one framed RendezvousMessage exchange per
// stream. Registrations, announcements and connect requests go to a
// RendezvousRegistry; announce streams stay open and carry the offers pushed
// to their device.
//
// It records every request it reads, and each exchange kind can be scripted,
// request by request, to misbehave: any reply at all, silence, finishing the
// stream without a reply, or closing the whole connection.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "net/base/net_error.h"
#include "net/base/timings.h"
#include "protocol/messages.h"
#include "runtime/result.h"
#include "support/net/rendezvous_registry.h"

namespace kestavon::testsupport {

enum class Exchange { Register, Announce, Connect, Other };

struct ScriptedReply {
    enum class Kind {
        Reply,            // `message` instead of the registry's answer
        Silence,          // nothing; the stream stays open
        FinishStream,     // the stream is finished without a reply
        CloseConnection,  // the whole connection is closed
    };
    Kind kind = Kind::Reply;
    protocol::RendezvousMessage message;

    static ScriptedReply reply(protocol::RendezvousMessage m) { return {Kind::Reply, std::move(m)}; }
    static ScriptedReply silence() { return {Kind::Silence, {}}; }
    static ScriptedReply finish_stream() { return {Kind::FinishStream, {}}; }
    static ScriptedReply close_connection() { return {Kind::CloseConnection, {}}; }
};

struct ReceivedRequest {
    Exchange exchange;
    protocol::RendezvousMessage message;
    identity::PublicKey key{};
    asio::ip::udp::endpoint from;
};

class RendezvousServer {
public:
    struct Config {
        RendezvousOptions options;
        // Where the registry's devices outlive the server; none: in memory.
        std::shared_ptr<RendezvousStateFile> state;
        identity::DeviceKey key = identity::DeviceKey::generate();
        asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
        net::Timings timings;
    };

    static rt::Result<std::shared_ptr<RendezvousServer>, net::NetError> start(const asio::any_io_executor& ex,
                                                                              Config config);
    // Closes the endpoint and every connection.
    ~RendezvousServer();
    RendezvousServer(const RendezvousServer&) = delete;
    RendezvousServer& operator=(const RendezvousServer&) = delete;

    asio::ip::udp::endpoint address() const;
    identity::PublicKey public_key() const;
    RendezvousRegistry& registry();

    // How the next request of that kind is answered; unscripted requests get
    // the registry's answer.
    void script(Exchange exchange, ScriptedReply reply);
    std::vector<ReceivedRequest> received() const;
    std::vector<ReceivedRequest> received(Exchange exchange) const;
    // Connections accepted so far (handshake done).
    std::size_t connections_accepted() const;

    // Writes `message` on the announce stream of the device, or finishes that
    // stream; false when the device has none open.
    bool push(std::uint64_t device_id, protocol::RendezvousMessage message);
    bool finish_announce(std::uint64_t device_id);
    // Closes every client connection, keeps accepting new ones.
    void close_connections();

    struct State;
    explicit RendezvousServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::testsupport

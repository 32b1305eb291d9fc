#pragma once
// A UDP relay for tests and for starting by hand: it binds the two roles of a
// relay token (relay_table.h) and forwards datagrams both ways between them.
// It records the latest datagrams it receives (a bounded number, so a flood or
// a long run by hand cannot grow it) and can be told, bind request by bind
// request, to misbehave: stay silent, refuse, answer with arbitrary bytes or
// from another port, or answer late.

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/public_key.h"
#include "runtime/result.h"
#include "support/net/relay_table.h"

namespace kestavon::testsupport {

// How the relay answers one bind request.
struct BindResponse {
    enum class Kind {
        Normal,            // what the table decides
        Silence,           // no answer at all
        Refuse,            // a refusal with `detail`
        Raw,               // `bytes` as they stand, from the relay's address
        RawFromOtherPort,  // `bytes` from the relay's host but another port
    };
    Kind kind = Kind::Normal;
    std::vector<std::uint8_t> bytes;
    std::string detail;
    std::chrono::milliseconds delay{0};  // the answer goes out this much later

    static BindResponse normal() { return {}; }
    static BindResponse silence() { return {Kind::Silence, {}, {}, {}}; }
    static BindResponse refuse(std::string detail) { return {Kind::Refuse, {}, std::move(detail), {}}; }
    static BindResponse raw(std::vector<std::uint8_t> bytes) { return {Kind::Raw, std::move(bytes), {}, {}}; }
    static BindResponse raw_from_other_port(std::vector<std::uint8_t> bytes) {
        return {Kind::RawFromOtherPort, std::move(bytes), {}, {}};
    }
    BindResponse after(std::chrono::milliseconds d) const {
        BindResponse r = *this;
        r.delay = d;
        return r;
    }
};

struct RelayDatagram {
    asio::ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
};

class UdpRelay {
public:
    struct Config {
        asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
        // Tokens must be signed by this rendezvous server when set.
        std::optional<identity::PublicKey> server_key;
        // How many of the latest datagrams, and apart from them of the latest
        // bind requests, are kept for received() and bind_requests().
        std::size_t record_limit = 512;
    };

    static rt::Result<std::shared_ptr<UdpRelay>, std::string> start(const asio::any_io_executor& ex,
                                                                    Config config);
    ~UdpRelay();
    UdpRelay(const UdpRelay&) = delete;
    UdpRelay& operator=(const UdpRelay&) = delete;

    asio::ip::udp::endpoint address() const;

    // The answer to the next bind request not yet scripted; unscripted
    // requests get Normal.
    void script(BindResponse response);
    // The latest datagrams received, oldest first.
    std::vector<RelayDatagram> received() const;
    // The latest of those that start with the relay magic, oldest first.
    std::vector<RelayDatagram> bind_requests() const;
    // Every datagram received, recorded or not.
    std::uint64_t received_count() const;
    std::uint64_t forwarded() const;
    std::size_t complete_pairs() const;

    // Stops receiving and closes the sockets; idempotent.
    void stop();

    struct State;
    explicit UdpRelay(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::testsupport

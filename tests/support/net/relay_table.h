#pragma once
// The UDP relay's decisions without I/O: which datagram binds which role of a
// pairing, what the relay answers, and where it forwards everything else. The
// socket driver (udp_relay.h) carries the decisions out.
//
// A bind request (magic, then RelayBind) binds the sender's address to one
// role of the token's pairing; once both roles are bound, every other
// datagram from one of them goes to the other. A repeated request from the
// bound address is answered again; a request for a bound role from another
// address takes the role over, and an address that binds anew leaves its old
// role. Nothing else is forwarded.
//
// Thread-safe: one mutex, held for one call.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "identity/public_key.h"
#include "net/connect/relay.pb.h"

namespace kestavon::testsupport {

class RelayTable {
public:
    // With a server key, tokens must carry that server's signature.
    explicit RelayTable(std::optional<identity::PublicKey> server_key);

    struct Reply {
        asio::ip::udp::endpoint to;
        std::vector<std::uint8_t> bytes;
        bool ok = false;
    };
    struct Forward {
        asio::ip::udp::endpoint to;
    };
    struct Drop {};
    using Decision = std::variant<Reply, Forward, Drop>;

    Decision on_datagram(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> data,
                         std::uint64_t now_unix_ms);

    // How many pairings have both roles bound.
    std::size_t complete_pairs() const;

private:
    using Slot = std::pair<std::string, net::RelayRole>;  // pair ID, role
    std::optional<std::string> refusal(const net::RelayBind& bind, std::uint64_t now_unix_ms) const;

    const std::optional<identity::PublicKey> server_key_;
    mutable std::mutex mu_;
    std::map<Slot, asio::ip::udp::endpoint> bound_;
    std::map<asio::ip::udp::endpoint, Slot> by_address_;
};

}  // namespace kestavon::testsupport

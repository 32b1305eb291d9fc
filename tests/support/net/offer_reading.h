#pragma once
// What the tests and the NAT peer take from a peer offer, the way the core
// will: the candidates to race, the peer's key, the agreed punch time.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "identity/public_key.h"
#include "net/base/socket_addr_text.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"
#include "protocol/rendezvous.pb.h"

namespace kestavon::testsupport {

// The offer's LAN addresses, then its server-reflexive ones.
inline std::vector<asio::ip::udp::endpoint> candidates_of(const protocol::PeerOffer& offer) {
    std::vector<asio::ip::udp::endpoint> out;
    for (const auto& list : {offer.lan_addrs(), offer.reflexive_addrs()})
        for (const auto& text : list)
            if (auto a = net::parse_socket_addr(text)) out.push_back(*a);
    return out;
}

// The peer's key; all zeros when the offer carries none of the right length.
inline identity::PublicKey key_of(const protocol::PeerOffer& offer) {
    identity::PublicKey k{};
    const auto& bytes = offer.peer_key().ed25519();
    if (bytes.size() == k.size()) std::copy(bytes.begin(), bytes.end(), k.begin());
    return k;
}

// Waits for a punch time (Unix milliseconds); one more than 5 s ahead, from a
// skewed clock, is not waited for.
inline asio::awaitable<void> sleep_until_unix_ms(std::uint64_t at) {
    const auto now = rt::unix_millis_now();
    if (at > now && at - now <= 5'000) co_await rt::sleep_for(std::chrono::milliseconds(at - now));
}

}  // namespace kestavon::testsupport

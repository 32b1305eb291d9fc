/*
 * Reads what an offer carries and times the punch. offered_key() extracts the peer's key,
 * sleep_until_unix_ms() suspends for whatever punch_wait() computes from the wall clock, and
 * offer_candidates() turns the address texts into a bounded list of endpoints to dial. Unusable
 * input yields an empty result or is skipped; it is not reported as an error.
 */
#include "service/punch_time.h"

#include <algorithm>
#include <set>

#include "net/base/socket_addr.h"
#include "net/base/socket_addr_text.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"

namespace kestavon::core {

std::optional<identity::PublicKey> offered_key(const protocol::PeerOffer& offer) {
    // The length must be checked before the copy below, which reads a full key's worth of bytes
    // whatever the field holds.
    if (!offer.has_peer_key() || offer.peer_key().ed25519().size() != identity::PublicKey{}.size())
        return std::nullopt;
    identity::PublicKey key{};
    std::copy_n(offer.peer_key().ed25519().begin(), key.size(), key.begin());
    return key;
}

std::optional<std::chrono::milliseconds> punch_wait(std::optional<std::uint64_t> instant,
                                                    std::uint64_t now_unix_ms,
                                                    std::chrono::milliseconds max_ahead) {
    if (!instant) return std::nullopt;
    // Wraps for a past instant: 1000 - 1500 gives 2^64 - 500, which the limit below rejects. With
    // max_ahead at 5000 ms, a delay of 5000 is still waited for and 5001 is not. max_ahead must
    // not be negative, as the cast would make it a huge limit.
    const std::uint64_t delay = *instant - now_unix_ms;
    if (delay == 0 || delay > static_cast<std::uint64_t>(max_ahead.count())) return std::nullopt;
    return std::chrono::milliseconds(delay);
}

asio::awaitable<void> sleep_until_unix_ms(std::optional<std::uint64_t> instant,
                                          std::chrono::milliseconds max_ahead) {
    if (const auto wait = punch_wait(instant, rt::unix_millis_now(), max_ahead))
        co_await rt::sleep_for(*wait);
}

std::vector<asio::ip::udp::endpoint> parse_socket_addrs(
    const google::protobuf::RepeatedPtrField<std::string>& first,
    const google::protobuf::RepeatedPtrField<std::string>& second) {
    std::vector<asio::ip::udp::endpoint> out;
    const auto take = [&out](const std::string& text) {
        auto addr = net::parse_socket_addr(text);
        // Compares with the last address kept, so a skipped text between two equal addresses does
        // not save the second.
        if (addr && (out.empty() || out.back() != *addr)) out.push_back(*addr);
    };
    for (const auto& t : first) take(t);
    for (const auto& t : second) take(t);
    return out;
}

namespace {

// The address as the endpoint at `local` dials it, or none when it cannot:
// an IPv4 endpoint reaches IPv4 peers, also when written as mapped IPv6.
std::optional<asio::ip::udp::endpoint> as_dialled_from(const asio::ip::udp::endpoint& local,
                                                       asio::ip::udp::endpoint addr) {
    auto a = addr.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped() && local.address().is_v4())
        a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (addr.port() == 0 || !net::dialable_address(a)) return std::nullopt;
    if (local.address().is_v4() && !a.is_v4()) return std::nullopt;
    return asio::ip::udp::endpoint(a, addr.port());
}

}  // namespace

std::vector<asio::ip::udp::endpoint> offer_candidates(const protocol::PeerOffer& offer,
                                                      const asio::ip::udp::endpoint& local, std::size_t cap) {
    std::vector<asio::ip::udp::endpoint> out;
    std::set<asio::ip::udp::endpoint> seen;
    const auto take = [&](const google::protobuf::RepeatedPtrField<std::string>& texts) {
        for (const auto& t : texts) {
            if (out.size() >= cap) return;
            auto parsed = net::parse_socket_addr(t);
            if (!parsed) continue;
            auto addr = as_dialled_from(local, *parsed);
            // Duplicates are judged after conversion, so the mapped and the plain form of one IPv4
            // address count once against the cap for an IPv4 endpoint.
            if (addr && seen.insert(*addr).second) out.push_back(*addr);
        }
    };
    // The order decides who gets the places: with a cap of 4 and three usable reflexive addresses,
    // one LAN address at most is added.
    take(offer.reflexive_addrs());
    take(offer.lan_addrs());
    return out;
}

}  // namespace kestavon::core

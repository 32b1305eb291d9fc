#include "service/punch_time.h"

#include <algorithm>

#include "net/base/socket_addr_text.h"
#include "runtime/clock.h"
#include "runtime/timeout.h"

namespace kestavon::core {

std::optional<identity::PublicKey> offered_key(const protocol::PeerOffer& offer) {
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
        if (addr && (out.empty() || out.back() != *addr)) out.push_back(*addr);
    };
    for (const auto& t : first) take(t);
    for (const auto& t : second) take(t);
    return out;
}

}  // namespace kestavon::core

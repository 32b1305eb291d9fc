#pragma once
// The kind of path a connection runs over, classified from the peer's address.

#include <asio/ip/address.hpp>

#include <cstdint>
#include <string_view>

namespace kestavon::net {

// The wire values of the protocol's path kind, as a connection carries them.
namespace path_kind {
inline constexpr std::int32_t Unspecified = 0;
inline constexpr std::int32_t Lan = 1;
inline constexpr std::int32_t Direct = 2;
inline constexpr std::int32_t P2p = 3;
inline constexpr std::int32_t Relay = 4;
}  // namespace path_kind

// How sessions and the user interface name a connection's path.
enum class ConnectionPath : std::uint8_t { Lan, Direct, P2p, Relay };

// "lan", "direct", "p2p", "relay".
std::string_view to_string(ConnectionPath path);
// The path of a connection's path kind; Unspecified (and anything unknown)
// counts as Direct.
ConnectionPath connection_path_of(std::int32_t kind);

// True for private, loopback and link-local addresses (IPv4, IPv6, and IPv4
// mapped into IPv6); everything else is public as far as a path label goes.
bool is_lan_address(const asio::ip::address& addr);
// path_kind::Lan or path_kind::Direct.
std::int32_t classify_address(const asio::ip::address& addr);

}  // namespace kestavon::net

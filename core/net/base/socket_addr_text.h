#pragma once
// Socket addresses as the rendezvous protocol and the relay token carry them:
// "192.168.1.20:50000", "[2001:db8::1]:50000".

#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestavon::net {

// The usual text form: dotted IPv4 or compressed IPv6 (RFC 5952) in square
// brackets, a colon and the decimal port.
std::string socket_addr_text(const asio::ip::udp::endpoint& addr);

// An address literal with a port: "a.b.c.d:port" or "[v6]:port" (a scope
// after '%' allowed). None for anything else, host names included.
std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace kestavon::net

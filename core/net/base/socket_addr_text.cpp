/*
 * Converts endpoints to text and back, with brackets marking IPv6 in both directions. Parsing
 * reports any failure as an empty optional and does no name lookup.
 */
#include "net/base/socket_addr_text.h"

#include <charconv>

namespace kestavon::net {

std::string socket_addr_text(const asio::ip::udp::endpoint& addr) {
    const std::string port = std::to_string(addr.port());
    if (addr.address().is_v6()) return "[" + addr.address().to_string() + "]:" + port;
    return addr.address().to_string() + ":" + port;
}

std::optional<asio::ip::udp::endpoint> parse_socket_addr(std::string_view text) {
    // The last colon separates the port, because an IPv6 address contains colons itself.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The number must use up the whole rest: "80x" stops early and is refused, and 65536 fits
    // `unsigned` but not a port.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    // Remembered for the family check below: "::1:80" splits into a valid "::1" and port 80, and
    // only the missing brackets rule it out.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    std::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    // An IPv6 address must be bracketed, an IPv4 one must not be.
    if (address.is_v6() != bracketed) return std::nullopt;
    return asio::ip::udp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace kestavon::net

/*
 * Derives a path kind from an address and turns path kinds into the enum and its label. Addresses
 * yield only Lan or Direct, so P2p and Relay have to come from whoever sets the kind.
 */
#include "net/base/connection_path.h"

namespace kestavon::net {
namespace {

bool is_lan_v4(const asio::ip::address_v4::bytes_type& b) {
    // The last mask covers 172.16 to 172.31: 20 & 0xf0 is 0x10, but 32 & 0xf0 is 0x20.
    return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 172 && (b[1] & 0xf0) == 0x10);
}

}  // namespace

std::string_view to_string(ConnectionPath path) {
    switch (path) {
        case ConnectionPath::Lan: return "lan";
        case ConnectionPath::Direct: return "direct";
        case ConnectionPath::P2p: return "p2p";
        case ConnectionPath::Relay: return "relay";
    }
    return "direct";
}

ConnectionPath connection_path_of(std::int32_t kind) {
    switch (kind) {
        case path_kind::Lan: return ConnectionPath::Lan;
        case path_kind::P2p: return ConnectionPath::P2p;
        case path_kind::Relay: return ConnectionPath::Relay;
        default: return ConnectionPath::Direct;
    }
}

bool is_lan_address(const asio::ip::address& addr) {
    if (addr.is_v4()) return is_lan_v4(addr.to_v4().to_bytes());
    const auto b = addr.to_v6().to_bytes();
    bool mapped = b[10] == 0xff && b[11] == 0xff;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (mapped) return is_lan_v4({b[12], b[13], b[14], b[15]});
    if (addr.to_v6().is_loopback()) return true;
    // Unique local fc00::/7 and link-local fe80::/10.
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::int32_t classify_address(const asio::ip::address& addr) {
    return is_lan_address(addr) ? path_kind::Lan : path_kind::Direct;
}

}  // namespace kestavon::net

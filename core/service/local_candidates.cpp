/*
 * Turns the machine's interface addresses into the texts a device announces.
 * machine_interface_addrs() supplies the raw addresses, local_candidates() filters them for one
 * socket family and attaches the port, and announced_lan_addrs() orders, thins out and formats the
 * result.
 */
#include "service/local_candidates.h"

#include <algorithm>

#include "net/discovery/avahi/mdns_interfaces.h"
#include "net/base/socket_addr.h"
#include "net/base/socket_addr_text.h"

namespace kestavon::core {
namespace {

bool skipped(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return b[0] == 127 || (b[0] == 169 && b[1] == 254) || a.is_unspecified();
    }
    const auto v6 = a.to_v6();
    return v6.is_loopback() || v6.is_unspecified() || v6.is_link_local();
}

}  // namespace

std::vector<asio::ip::udp::endpoint> local_candidates(const std::vector<asio::ip::address>& interface_addrs,
                                                      std::uint16_t port, asio::ip::udp family) {
    std::vector<asio::ip::udp::endpoint> out;
    const bool want_v4 = family == asio::ip::udp::v4();
    for (const auto& a : interface_addrs) {
        if (a.is_v4() != want_v4 || skipped(a)) continue;
        if (a.is_v4()) {
            out.emplace_back(a, port);
        } else {
            // Scope and flow information are the dialler's business.
            out.emplace_back(asio::ip::address_v6(a.to_v6().to_bytes()), port);
        }
    }
    return out;
}

std::vector<std::string> announced_lan_addrs(std::vector<asio::ip::udp::endpoint> candidates) {
    net::sort_ipv4_first(candidates);
    // std::unique only compares neighbours, so the sort has to come first: A4, B6, A4 becomes A4,
    // A4, B6 and loses one A4, while A4, C4, A4 keeps all three.
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::string> out;
    out.reserve(candidates.size());
    for (const auto& c : candidates) out.push_back(net::socket_addr_text(c));
    return out;
}

std::vector<asio::ip::address> machine_interface_addrs() {
    std::vector<asio::ip::address> out;
    for (const auto& ia : net::interface_addresses()) out.push_back(ia.address);
    return out;
}

}  // namespace kestavon::core

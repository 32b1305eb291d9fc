/*
 * Orders and filters addresses for dialling, looking only at the address and not at the port.
 */
#include "net/base/socket_addr.h"

#include <algorithm>

namespace kestavon::net {

void sort_ipv4_first(std::vector<asio::ip::udp::endpoint>& addrs) {
    std::stable_partition(addrs.begin(), addrs.end(),
                          [](const asio::ip::udp::endpoint& a) { return a.address().is_v4(); });
}

bool dialable_address(const asio::ip::address& a) {
    if (a.is_unspecified() || a.is_multicast()) return false;
    // to_v4() throws for an IPv6 address, so is_v4() has to be tested first.
    if (a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast()) return false;
    return true;
}

}  // namespace kestavon::net

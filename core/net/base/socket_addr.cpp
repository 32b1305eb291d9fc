#include "net/base/socket_addr.h"

#include <algorithm>

namespace kestavon::net {

void sort_ipv4_first(std::vector<asio::ip::udp::endpoint>& addrs) {
    std::stable_partition(addrs.begin(), addrs.end(),
                          [](const asio::ip::udp::endpoint& a) { return a.address().is_v4(); });
}

}  // namespace kestavon::net

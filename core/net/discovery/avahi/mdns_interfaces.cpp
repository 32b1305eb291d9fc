/*
 * Reads the addresses of the interfaces that are up with getifaddrs() and returns them as a sorted
 * list without duplicates.
 */
#include "net/discovery/avahi/mdns_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestavon::net {

std::vector<InterfaceAddress> interface_addresses() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface can be listed without an address, so the pointer is checked before its
        // family is read.
        if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
        const unsigned index = if_nametoindex(ifa->ifa_name);
        // Index 0 means the name is no longer known, for example when the interface vanished after
        // the list was read.
        if (index == 0) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
            out.push_back({index, asio::ip::address_v4(ntohl(sin->sin_addr.s_addr))});
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), sin6->sin6_addr.s6_addr, bytes.size());
            out.push_back({index, asio::ip::address_v6(bytes)});
        }
    }
    freeifaddrs(list);
    std::sort(out.begin(), out.end());
    // unique() drops only neighbouring duplicates, so the sort has to come first.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace kestavon::net

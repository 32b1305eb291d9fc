#pragma once
// The addresses of the host's network interfaces, as the announcer publishes
// them under its own host name.

#include <asio/ip/address.hpp>

#include <compare>
#include <vector>

namespace kestavon::net {

struct InterfaceAddress {
    unsigned interface_index = 0;
    asio::ip::address address;
    std::weak_ordering operator<=>(const InterfaceAddress&) const = default;
    bool operator==(const InterfaceAddress&) const = default;
};

// Every IPv4 and IPv6 address of every interface that is up, sorted, so that
// two readings compare equal when nothing changed. Read in the calling
// thread's network namespace. Empty when the system cannot be asked.
std::vector<InterfaceAddress> interface_addresses();

}  // namespace kestavon::net

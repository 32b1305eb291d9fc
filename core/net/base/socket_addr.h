#pragma once
// Helpers over socket addresses that more than one part of the system needs.

#include <asio/ip/udp.hpp>

#include <vector>

namespace kestavon::net {

// Sorts in place, stably: every IPv4 address before every IPv6 address, the
// order within each family kept. Dialling code relies on IPv4 coming first
// because most LANs route it more reliably than IPv6.
void sort_ipv4_first(std::vector<asio::ip::udp::endpoint>& addrs);

// Whether a dial may target the address at all: not the unspecified address,
// no multicast group and not the IPv4 broadcast address, which would reach
// no one peer or many at once.
bool dialable_address(const asio::ip::address& a);

}  // namespace kestavon::net

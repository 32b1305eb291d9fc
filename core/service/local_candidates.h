#pragma once
// The LAN addresses a device announces to the rendezvous server, so that a
// peer on the same network can dial it without going round the NATs.

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestavon::core {

// The interface addresses, in the order given, that a peer could dial the
// endpoint at: loopback (127/8, ::1), link-local (169.254/16, fe80::/10) and
// unspecified (0.0.0.0, ::) addresses are left out, and so is every address
// of the other family than the endpoint's socket (an IPv4 socket can never
// answer at an IPv6 address). Each kept address gets `port`; IPv6 ones carry
// flow information 0 and scope 0.
std::vector<asio::ip::udp::endpoint> local_candidates(const std::vector<asio::ip::address>& interface_addrs,
                                                      std::uint16_t port, asio::ip::udp family);

// The candidates as the announcement carries them: IPv4 before IPv6 (the
// order within each family kept), an address equal to the one right before
// it dropped, each in its usual text form ("192.168.1.10:50000",
// "[2001:db8::5]:50000").
std::vector<std::string> announced_lan_addrs(std::vector<asio::ip::udp::endpoint> candidates);

// The machine's interface addresses as the platform reports them (interfaces
// that are up); empty when it cannot be asked.
std::vector<asio::ip::address> machine_interface_addrs();

}  // namespace kestavon::core

#pragma once
// A UDP address as the engine keeps it: the socket-address bytes the
// operating system gave for a datagram (or that a dial targets), with no I/O
// library's types. The engine compares and copies it and hands it to ngtcp2;
// the driver converts it to and from its socket's endpoint type.

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace kestavon::net::quic {

// The host part of an address (family and IP, no port): what per-host limits
// count by.
struct HostKey {
    std::uint8_t family = 0;  // 4 or 6; 0 for an address of neither family
    std::array<std::uint8_t, 16> ip{};
    auto operator<=>(const HostKey&) const = default;
    std::string text() const;
};

class Address {
public:
    Address() = default;
    // Copies the socket address; more than a sockaddr_storage holds is cut
    // off, which leaves an address of no family.
    static Address from(const sockaddr* sa, socklen_t len);
    // For tests and the simulated link: an IPv4 address from its four bytes.
    static Address v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);

    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage_); }
    socklen_t size() const { return len_; }
    bool is_v4() const;
    bool is_v6() const;
    std::uint16_t port() const;
    HostKey host() const;
    // "192.0.2.1:4433", "[2001:db8::1]:4433"; "?" for no family.
    std::string text() const;

    // Same family, IP, port (and IPv6 scope); padding bytes play no part.
    friend bool operator==(const Address& a, const Address& b);

private:
    sockaddr_storage storage_{};
    socklen_t len_ = 0;
};

}  // namespace kestavon::net::quic

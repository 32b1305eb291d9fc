#pragma once
// The engine's addresses as asio's UDP endpoints and back.

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <cstring>

#include "net/quic/engine/address.h"

namespace kestavon::net::quic {

inline Address to_address(const asio::ip::udp::endpoint& ep) {
    return Address::from(ep.data(), static_cast<socklen_t>(ep.size()));
}

// An address of no family becomes the default endpoint.
inline asio::ip::udp::endpoint to_endpoint(const Address& a) {
    asio::ip::udp::endpoint ep;
    if (!a.is_v4() && !a.is_v6()) return ep;
    const std::size_t n = std::min<std::size_t>(a.size(), ep.capacity());
    std::memcpy(ep.data(), a.sa(), n);
    ep.resize(n);
    return ep;
}

}  // namespace kestavon::net::quic

/*
 * Keeps a socket address as raw bytes plus a length and reads everything else from them on demand.
 * Address::from is the one way bytes get in, and is_v4 and is_v6 decide whether they can be read
 * as a family; port, host, text and equality all ask these two first, so an unusable address gives
 * port 0, family 0 and "?".
 */
#include "net/quic/engine/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kestavon::net::quic {

std::string HostKey::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof(buf)) ? buf : "?";
    if (family == 6) return inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf)) ? buf : "?";
    return "?";
}

Address Address::from(const sockaddr* sa, socklen_t len) {
    Address a;
    // Null, empty or oversized input copies nothing and leaves length 0, so the result has no
    // family.
    if (sa == nullptr || len == 0 || len > static_cast<socklen_t>(sizeof(a.storage_))) return a;
    std::memcpy(&a.storage_, sa, len);
    a.len_ = len;
    return a;
}

Address Address::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, ip.data(), 4);
    return from(reinterpret_cast<const sockaddr*>(&in), sizeof(in));
}

bool Address::is_v4() const {
    // The length is tested as well as the family, because a short copy marked AF_INET would
    // otherwise be read as a full sockaddr_in.
    return len_ >= static_cast<socklen_t>(sizeof(sockaddr_in)) && storage_.ss_family == AF_INET;
}

bool Address::is_v6() const {
    return len_ >= static_cast<socklen_t>(sizeof(sockaddr_in6)) && storage_.ss_family == AF_INET6;
}

std::uint16_t Address::port() const {
    if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
    if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
    return 0;
}

HostKey Address::host() const {
    // An IPv4 host fills the first 4 bytes of ip and the other 12 stay zero, so the defaulted
    // comparison of HostKey works.
    HostKey k;
    if (is_v4()) {
        k.family = 4;
        std::memcpy(k.ip.data(), &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, 4);
    } else if (is_v6()) {
        k.family = 6;
        std::memcpy(k.ip.data(), &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, 16);
    }
    return k;
}

std::string Address::text() const {
    const HostKey h = host();
    if (h.family == 4) return h.text() + ":" + std::to_string(port());
    if (h.family == 6) return "[" + h.text() + "]:" + std::to_string(port());
    return "?";
}

bool operator==(const Address& a, const Address& b) {
    if (a.is_v4() && b.is_v4()) {
        const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage_);
        const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage_);
        return x->sin_port == y->sin_port && std::memcmp(&x->sin_addr, &y->sin_addr, 4) == 0;
    }
    if (a.is_v6() && b.is_v6()) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage_);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage_);
        return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
    }
    // Two addresses of no family are equal whatever their bytes; IPv4 against IPv6 is unequal.
    return !a.is_v4() && !a.is_v6() && !b.is_v4() && !b.is_v6();
}

}  // namespace kestavon::net::quic

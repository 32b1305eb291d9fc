#pragma once
// Which incoming handshakes an endpoint takes on straight away and which must
// first prove their source address by echoing a Retry token. Anyone can send
// Initials from addresses that never answer, and each holds a pending slot
// until its handshake ends; so once the unproven handshakes under way pass a
// threshold, or one source address has several of them, every further Initial
// without a token is answered with a Retry, which costs the endpoint no state.
// I/O-free: the endpoint reports the handshakes it starts and their ends.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <unordered_map>

namespace kestavon::net::quic {

class AddressValidation {
public:
    struct Limits {
        // Unproven handshakes under way before every new one must prove its address.
        std::size_t unproven_before_retry = 16;
        // The same for one source address (whatever its port).
        std::size_t unproven_per_address = 4;
    };

    explicit AddressValidation(Limits limits) : limits_(limits) {}

    // Whether an Initial without a valid token from `from` must be answered
    // with a Retry instead of being taken on.
    bool needs_retry(const asio::ip::address& from) const;
    // A handshake `conn` from `from` was taken on without a proven address.
    void started_unproven(const void* conn, const asio::ip::address& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(const void* conn);
    std::size_t unproven() const { return by_conn_.size(); }

private:
    Limits limits_;
    std::unordered_map<const void*, asio::ip::address> by_conn_;
    std::map<asio::ip::address, std::size_t> per_address_;
};

}  // namespace kestavon::net::quic

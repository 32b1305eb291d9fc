#pragma once
// Which incoming handshakes an endpoint takes on straight away and which must
// first prove their source address by echoing a Retry token. Anyone can send
// Initials from addresses that never answer, and each holds a pending slot
// until its handshake ends; so once the unproven handshakes under way pass a
// threshold, or one source host has several of them, every further Initial
// without a token is answered with a Retry, which costs the endpoint no state.
// The engine reports the handshakes it starts and their ends.

#include <cstddef>
#include <map>
#include <unordered_map>

#include "net/quic/engine/address.h"
#include "net/quic/engine/event.h"

namespace kestavon::net::quic {

class AddressValidation {
public:
    struct Limits {
        // Unproven handshakes under way before every new one must prove its address.
        std::size_t unproven_before_retry = 16;
        // The same for one source host (whatever its port).
        std::size_t unproven_per_address = 4;
    };

    explicit AddressValidation(Limits limits) : limits_(limits) {}

    // Whether an Initial without a valid token from `from` must be answered
    // with a Retry instead of being taken on.
    bool needs_retry(const HostKey& from) const;
    // A handshake `conn` from `from` was taken on without a proven address.
    void started_unproven(ConnId conn, const HostKey& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(ConnId conn);
    std::size_t unproven() const { return by_conn_.size(); }

private:
    Limits limits_;
    std::unordered_map<ConnId, HostKey> by_conn_;
    std::map<HostKey, std::size_t> per_address_;
};

}  // namespace kestavon::net::quic

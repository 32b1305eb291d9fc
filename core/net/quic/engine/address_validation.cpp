/*
 * Records each unproven handshake by connection and tallies it by source host, keeping both in
 * step so that either limit can call for a Retry.
 */
#include "net/quic/engine/address_validation.h"

namespace kestavon::net::quic {

bool AddressValidation::needs_retry(const HostKey& from) const {
    if (by_conn_.size() >= limits_.unproven_before_retry) return true;
    const auto it = per_address_.find(from);
    return it != per_address_.end() && it->second >= limits_.unproven_per_address;
}

void AddressValidation::started_unproven(ConnId conn, const HostKey& from) {
    if (!by_conn_.emplace(conn, from).second) return;
    ++per_address_[from];
}

void AddressValidation::settled(ConnId conn) {
    const auto it = by_conn_.find(conn);
    if (it == by_conn_.end()) return;
    // A host's entry goes when its count reaches zero, so the map holds just hosts with handshakes
    // under way.
    if (auto a = per_address_.find(it->second); a != per_address_.end() && --a->second == 0)
        per_address_.erase(a);
    by_conn_.erase(it);
}

}  // namespace kestavon::net::quic

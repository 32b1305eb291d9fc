#include "net/quic/engine/handshake_table.h"

namespace kestavon::net::quic {

bool HandshakeTable::address_full(const HostKey& from) const {
    const auto it = per_address_count_.find(from);
    return it != per_address_count_.end() && it->second >= per_address_;
}

void HandshakeTable::started(ConnId conn, const HostKey& from) {
    if (by_conn_.count(conn)) return;
    order_.push_back({conn, from});
    by_conn_.emplace(conn, std::prev(order_.end()));
    ++per_address_count_[from];
}

void HandshakeTable::settled(ConnId conn) {
    const auto it = by_conn_.find(conn);
    if (it == by_conn_.end()) return;
    const auto entry = it->second;
    if (auto a = per_address_count_.find(entry->from); a != per_address_count_.end() && --a->second == 0)
        per_address_count_.erase(a);
    order_.erase(entry);
    by_conn_.erase(it);
}

}  // namespace kestavon::net::quic

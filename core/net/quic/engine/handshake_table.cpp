/*
 * Links connection ids to tickets of a place pool through two maps that mirror each other, so a
 * handshake can be found from either side. started() fills both maps, while settled() and the
 * eviction loop in started() empty them; the lookups ask the pool for a ticket and translate it
 * back to a connection.
 */
#include "net/quic/engine/handshake_table.h"

#include <limits>

namespace kestavon::net::quic {
namespace {

using Pool = rt::ContestedPlaces::Pool;

}  // namespace

// The engine's own cap on pending connections bounds the whole table, and no
// handshake is on record before it completes: one pool, per host.
HandshakeTable::HandshakeTable(std::size_t per_address)
    : per_address_(per_address), places_({per_address, std::numeric_limits<std::size_t>::max(), 0}) {}

bool HandshakeTable::address_full(const HostKey& from) const {
    return places_.held_by(from.text(), Pool::Strangers) >= per_address_;
}

HandshakeTable::Started HandshakeTable::started(ConnId conn, const HostKey& from) {
    // A second ticket for the same connection would never be released, since by_conn_ keeps only
    // the first.
    if (by_conn_.count(conn)) return {};
    auto admitted = places_.admit("", from.text(), Pool::Strangers);
    if (!admitted.ticket) return {};  // no places at all: nothing is counted
    by_conn_.emplace(conn, *admitted.ticket);
    by_ticket_.emplace(*admitted.ticket, conn);
    Started out;
    for (const auto& e : admitted.evicted) {
        const auto it = by_ticket_.find(e.ticket);
        if (it == by_ticket_.end()) continue;
        out.gone = it->second;
        out.first = e.first;
        // With both entries gone, a later settled() for this connection returns early and does not
        // release its ticket again.
        by_conn_.erase(it->second);
        by_ticket_.erase(it);
    }
    return out;
}

void HandshakeTable::settled(ConnId conn) {
    const auto it = by_conn_.find(conn);
    if (it == by_conn_.end()) return;
    places_.release(it->second);
    by_ticket_.erase(it->second);
    by_conn_.erase(it);
}

ConnId HandshakeTable::conn_of(std::optional<Ticket> ticket) const {
    if (!ticket) return 0;
    const auto it = by_ticket_.find(*ticket);
    return it == by_ticket_.end() ? 0 : it->second;
}

ConnId HandshakeTable::crowded_oldest() const {
    return conn_of(places_.crowded_oldest(Pool::Strangers));
}

ConnId HandshakeTable::oldest_of(const HostKey& from) const {
    return conn_of(places_.oldest_of(from.text(), Pool::Strangers));
}

}  // namespace kestavon::net::quic

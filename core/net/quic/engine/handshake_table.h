#pragma once
// The incoming handshakes under way, counted per source host. A host that
// answers our Retry and then never finishes has a proven address, so address
// validation no longer limits it; this table does, without letting that host
// keep its neighbours behind the same address out:
//   - an Initial without a token from a host at its cap is asked to prove
//     the address (a Retry costs no state) instead of being dropped;
//   - an Initial that proved the address takes a place even at the cap:
//     that host's oldest unfinished handshake gives way for it;
//   - when every pending place is taken, the oldest handshake of the host
//     holding the most gives way.
// The engine asks before it takes an Initial on, reports the handshakes it
// starts and their ends, and ends the ones named to give way.

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>

#include "net/quic/engine/address.h"
#include "net/quic/engine/event.h"
#include "runtime/contested_places.h"

namespace kestavon::net::quic {

class HandshakeTable {
public:
    explicit HandshakeTable(std::size_t per_address);

    // Whether `from` already has as many handshakes under way as it may.
    bool address_full(const HostKey& from) const;
    // An Initial from `from` that has not proved its address must first: the
    // host is at its cap.
    bool needs_proof(const HostKey& from) const { return address_full(from); }

    struct Started {
        // The handshake that gives way for this one (the host's oldest),
        // already out of the table; the engine ends it. 0: none.
        ConnId gone = 0;
        // The first to give way since the host last had room.
        bool first = false;
    };
    // A handshake `conn` from `from` began; repeats are ignored.
    Started started(ConnId conn, const HostKey& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(ConnId conn);
    // The handshake that makes room when every pending place is taken: the
    // oldest of the host holding the most; none (0) when there is none.
    ConnId crowded_oldest() const;
    // The oldest handshake of `from` under way; none (0) when it has none.
    ConnId oldest_of(const HostKey& from) const;
    std::size_t size() const { return by_conn_.size(); }

private:
    using Ticket = rt::ContestedPlaces::Ticket;
    ConnId conn_of(std::optional<Ticket> ticket) const;

    std::size_t per_address_;
    rt::ContestedPlaces places_;
    std::unordered_map<ConnId, Ticket> by_conn_;
    std::map<Ticket, ConnId> by_ticket_;
};

}  // namespace kestavon::net::quic

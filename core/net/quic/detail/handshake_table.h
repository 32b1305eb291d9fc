#pragma once
// The incoming handshakes under way, counted per source address. A host that
// answers our Retry and then never finishes has a proven address, so address
// validation no longer limits it; this table does, without letting that host
// keep its neighbours behind the same address out:
//   - an Initial without a token from an address at its cap is asked to
//     prove the address (a Retry costs no state) instead of being dropped;
//   - an Initial that proved the address takes a place even at the cap:
//     that address's oldest unfinished handshake gives way for it;
//   - when every pending place of the endpoint is taken, the oldest
//     handshake of the address holding the most gives way.
// I/O-free: the endpoint asks before it takes an Initial on, reports the
// handshakes it starts and their ends, and ends the ones named to give way.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>

#include "runtime/contested_places.h"

namespace kestavon::net::quic {

class HandshakeTable {
public:
    explicit HandshakeTable(std::size_t per_address);

    // Whether `from` already has as many handshakes under way as it may.
    bool address_full(const asio::ip::address& from) const;
    // An Initial from `from` that has not proved its address must first: its
    // address is at the cap.
    bool needs_proof(const asio::ip::address& from) const { return address_full(from); }

    struct Started {
        // The handshake that gives way for this one (the address's oldest),
        // already out of the table; the endpoint ends it. Null: none.
        void* gone = nullptr;
        // The first to give way since the address last had room.
        bool first = false;
    };
    // A handshake `conn` from `from` began; repeats are ignored.
    Started started(void* conn, const asio::ip::address& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(void* conn);
    // The handshake that makes room when every pending place is taken: the
    // oldest of the address holding the most. Null when there is none.
    void* crowded_oldest() const;
    // The oldest handshake of `from` under way; null when it has none.
    void* oldest_of(const asio::ip::address& from) const;
    std::size_t size() const { return by_conn_.size(); }

private:
    using Ticket = rt::ContestedPlaces::Ticket;
    void* conn_of(std::optional<Ticket> ticket) const;

    std::size_t per_address_;
    rt::ContestedPlaces places_;
    std::unordered_map<void*, Ticket> by_conn_;
    std::map<Ticket, void*> by_ticket_;
};

}  // namespace kestavon::net::quic

#pragma once
// The incoming handshakes under way, in the order they began, counted per
// source host. A host that answers our Retry and then never finishes has a
// proven address, so address validation no longer limits it; this table
// does: it caps each host and names the oldest handshake, which makes room
// when every pending place is taken. The engine reports the handshakes it
// starts and their ends.

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

#include "net/quic/engine/address.h"
#include "net/quic/engine/event.h"

namespace kestavon::net::quic {

class HandshakeTable {
public:
    explicit HandshakeTable(std::size_t per_address) : per_address_(per_address) {}

    // Whether `from` already has as many handshakes under way as it may.
    bool address_full(const HostKey& from) const;
    // A handshake `conn` from `from` began; repeats are ignored.
    void started(ConnId conn, const HostKey& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(ConnId conn);
    // The handshake under way the longest; none (0) when there is none.
    ConnId oldest() const { return order_.empty() ? 0 : order_.front().conn; }
    std::size_t size() const { return order_.size(); }

private:
    struct Entry {
        ConnId conn;
        HostKey from;
    };
    std::size_t per_address_;
    std::list<Entry> order_;
    std::unordered_map<ConnId, std::list<Entry>::iterator> by_conn_;
    std::map<HostKey, std::size_t> per_address_count_;
};

}  // namespace kestavon::net::quic

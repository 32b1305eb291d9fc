#pragma once
// The incoming handshakes under way, in the order they began, counted per
// source address. A host that answers our Retry and then never finishes has
// a proven address, so address validation no longer limits it; this table
// does: it caps each address and names the oldest handshake, which makes
// room when every pending place is taken. I/O-free: the endpoint reports the
// handshakes it starts and their ends.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <unordered_map>

namespace kestavon::net::quic {

class HandshakeTable {
public:
    explicit HandshakeTable(std::size_t per_address) : per_address_(per_address) {}

    // Whether `from` already has as many handshakes under way as it may.
    bool address_full(const asio::ip::address& from) const;
    // A handshake `conn` from `from` began; repeats are ignored.
    void started(void* conn, const asio::ip::address& from);
    // The handshake of `conn` completed or the connection ended; unknown
    // connections are ignored, repeats too.
    void settled(void* conn);
    // The handshake under way the longest; null when there is none.
    void* oldest() const { return order_.empty() ? nullptr : order_.front().conn; }
    std::size_t size() const { return order_.size(); }

private:
    struct Entry {
        void* conn;
        asio::ip::address from;
    };
    std::size_t per_address_;
    std::list<Entry> order_;
    std::unordered_map<void*, std::list<Entry>::iterator> by_conn_;
    std::map<asio::ip::address, std::size_t> per_address_count_;
};

}  // namespace kestavon::net::quic

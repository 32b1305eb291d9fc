#pragma once
// The datagrams an engine wants sent, in the order they are to leave, packed
// in one buffer that is reused from pass to pass. The driver takes them all
// after each write pass (runs of one size to one address go out as one
// segmented send) and clears the outbox.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/quic/engine/address.h"

namespace kestavon::net::quic {

class Outbox {
public:
    struct Datagram {
        std::size_t offset;
        std::size_t size;
        std::uint32_t to;  // index into destinations()
    };

    // Room for one datagram of up to `max` bytes at the end of the buffer;
    // valid until the next commit, push or clear.
    std::uint8_t* slot(std::size_t max);
    // The datagram in the slot is `n` bytes for `to` (0 bytes: none).
    void commit(std::size_t n, const Address& to);
    // A copy of `data` as one datagram for `to`.
    void push(const std::uint8_t* data, std::size_t n, const Address& to);

    std::span<const Datagram> datagrams() const { return datagrams_; }
    const Address& destination(const Datagram& d) const { return destinations_[d.to]; }
    std::span<const std::uint8_t> bytes(const Datagram& d) const { return {buf_.data() + d.offset, d.size}; }
    bool empty() const { return datagrams_.empty(); }
    std::size_t bytes_queued() const { return used_; }
    void clear();

private:
    std::uint32_t destination_index(const Address& to);

    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
    std::vector<Datagram> datagrams_;
    // Nearly always one or two: datagrams of a pass go to few peers.
    std::vector<Address> destinations_;
};

}  // namespace kestavon::net::quic

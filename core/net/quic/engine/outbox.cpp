/*
 * Datagrams are written into the free tail of one buffer through slot() and become queued only
 * when commit() records their offset, size and destination.
 */
#include "net/quic/engine/outbox.h"

#include <cstring>

namespace kestavon::net::quic {

std::uint8_t* Outbox::slot(std::size_t max) {
    // Growing may move the buffer, which is why datagrams hold offsets; an empty buffer asked for
    // 1200 bytes grows to 66736.
    if (used_ + max > buf_.size()) buf_.resize(std::max(buf_.size() * 2, used_ + max + 64 * 1024));
    return buf_.data() + used_;
}

std::uint32_t Outbox::destination_index(const Address& to) {
    for (std::size_t i = destinations_.size(); i-- > 0;)
        if (destinations_[i] == to) return static_cast<std::uint32_t>(i);
    destinations_.push_back(to);
    return static_cast<std::uint32_t>(destinations_.size() - 1);
}

void Outbox::commit(std::size_t n, const Address& to) {
    if (n == 0) return;
    datagrams_.push_back({used_, n, destination_index(to)});
    used_ += n;
}

void Outbox::push(const std::uint8_t* data, std::size_t n, const Address& to) {
    if (n == 0) return;
    std::memcpy(slot(n), data, n);
    commit(n, to);
}

void Outbox::clear() {
    used_ = 0;
    datagrams_.clear();
    destinations_.clear();
}

}  // namespace kestavon::net::quic

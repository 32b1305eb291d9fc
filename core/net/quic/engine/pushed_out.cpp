#include "net/quic/engine/pushed_out.h"

#include <cstring>

namespace kestavon::net::quic {
namespace {

std::string_view view(std::span<const std::uint8_t> cid) {
    return {reinterpret_cast<const char*>(cid.data()), cid.size()};
}

}  // namespace

void PushedOut::remember(std::span<const std::uint8_t> cid, Timestamp now) {
    expire(now);
    if (cid.empty() || cid.size() > kMaxCidLen || kEntryBytes > max_bytes_ || keys_.count(view(cid))) return;
    while (bytes() + kEntryBytes > max_bytes_) {
        keys_.erase(entries_.front().key());
        entries_.pop_front();
    }
    Entry& e = entries_.emplace_back();
    std::memcpy(e.cid.data(), cid.data(), cid.size());
    e.len = static_cast<std::uint8_t>(cid.size());
    e.until = now + nanos(life_);
    keys_.insert(e.key());
}

bool PushedOut::contains(std::span<const std::uint8_t> cid, Timestamp now) {
    expire(now);
    return keys_.count(view(cid)) != 0;
}

void PushedOut::expire(Timestamp now) {
    // Names are kept in the order they were pushed out, all for the same
    // life, so the ones due are at the front.
    while (!entries_.empty() && entries_.front().until <= now) {
        keys_.erase(entries_.front().key());
        entries_.pop_front();
    }
}

}  // namespace kestavon::net::quic

#pragma once
// The handshakes that were pushed out to make room, named by the connection
// ID their Retry token was bound to (the DCID of the client's Initials), so
// that the Initials their clients send again at each retransmission timeout
// are not taken as newcomers. Otherwise every pushed-out handshake of a host
// that stalls comes back with its still valid token and pushes out that
// address's oldest handshake in turn, until a neighbour behind the same
// address, mid-handshake, is the oldest: it loses its state and its later
// packets reach nothing. One place per proof.
//
// A name is kept for the token's life at most (after that the token proves
// nothing). Strangers fill this memory, so it is bounded by bytes and the
// oldest name goes first; a name lost only lets that one resend in as a
// newcomer again.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_set>

#include "net/quic/engine/timestamp.h"

namespace kestavon::net::quic {

class PushedOut {
public:
    // Connection IDs are at most 20 bytes (RFC 9000); longer ones are never
    // ours and are not kept.
    static constexpr std::size_t kMaxCidLen = 20;

    PushedOut(std::size_t max_bytes, std::chrono::nanoseconds life) : max_bytes_(max_bytes), life_(life) {}

    // The handshake whose token was bound to `cid` was pushed out at `now`.
    void remember(std::span<const std::uint8_t> cid, Timestamp now);
    // Whether an Initial to `cid` is the resend of a pushed-out handshake.
    bool contains(std::span<const std::uint8_t> cid, Timestamp now);
    // What the names take, counted as the memory they hold.
    std::size_t bytes() const { return entries_.size() * kEntryBytes; }

private:
    struct Entry {
        std::array<char, kMaxCidLen> cid{};
        std::uint8_t len = 0;
        Timestamp until = 0;
        std::string_view key() const { return {cid.data(), len}; }
    };
    // An entry, its key in the set and the set's node and bucket.
    static constexpr std::size_t kEntryBytes = sizeof(Entry) + sizeof(std::string_view) + 3 * sizeof(void*);

    void expire(Timestamp now);

    std::size_t max_bytes_;
    std::chrono::nanoseconds life_;
    // Oldest first. A deque keeps its elements in place as it grows at the
    // back and shrinks at the front, so the set's views stay valid.
    std::deque<Entry> entries_;
    std::unordered_set<std::string_view> keys_;
};

}  // namespace kestavon::net::quic

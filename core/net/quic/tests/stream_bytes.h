#pragma once
// What the stream tests send and how they read it back, on loopback and on
// simulated paths alike.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/base/stream_io.h"
#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net::testing {

// `n` bytes of a pattern that differs by `seed`: a byte out of place or a
// stream's data given to another shows.
inline rt::SharedBytes pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return rt::SharedBytes(std::move(v));
}

// Reads a stream to its end, failing above `limit` bytes.
inline asio::awaitable<rt::Result<std::vector<std::uint8_t>, StreamFailure>> read_all(RecvStream& s,
                                                                                      std::size_t limit) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return rt::err(std::move(n).error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (out.size() > limit)
            co_return rt::err(StreamFailure{StreamFailure::Kind::ClosedStream, 0, "too long"});
    }
}

}  // namespace kestavon::net::testing

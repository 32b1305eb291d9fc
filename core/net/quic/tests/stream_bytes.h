#pragma once
// What the stream tests send and how they read it back, on loopback and on
// simulated paths alike.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/base/stream_io.h"
#include "net/connect/peer_connection.h"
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

// The size of the `i`th of many one-frame streams: 100 bytes to 20 KB.
inline std::size_t one_frame_size(std::uint32_t i) {
    return 100 + (i * 977) % 20000;
}

// Opens `n` one-way streams on `to` in turn, each written with its pattern
// and finished: far more than the peer lets be open at once.
inline asio::awaitable<void> send_one_frame_streams(const PeerConnection& to, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        auto s = co_await open_uni_stream(to.connection);
        if (!s) throw std::runtime_error(s.error().message());
        auto w = co_await (*s)->write_all(pattern(one_frame_size(i), i));
        if (!w) throw std::runtime_error(w.error().write_description());
        (void)(*s)->finish();
    }
}

// How many of `n` such streams arrive on `from` whole, each in its turn.
inline asio::awaitable<std::uint32_t> intact_one_frame_streams(const PeerConnection& from, std::uint32_t n) {
    std::uint32_t good = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        auto s = co_await accept_uni_stream(from.connection);
        if (!s) throw std::runtime_error(s.error().message());
        auto data = co_await read_all(**s, 1 << 20);
        if (data && rt::SharedBytes(std::move(*data)) == pattern(one_frame_size(i), i)) ++good;
    }
    co_return good;
}

}  // namespace kestavon::net::testing

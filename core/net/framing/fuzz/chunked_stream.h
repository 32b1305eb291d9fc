#pragma once
// The receive half of a stream for fuzz targets: hands out fixed bytes in
// pieces whose lengths follow a seed, then reports the end of the stream.
// Seed 0 hands everything out at once, as far as the reader's buffer allows.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/base/stream_io.h"

namespace kestavon::net::fuzzing {

class ChunkedRecvStream final : public RecvStream {
public:
    ChunkedRecvStream(std::span<const std::uint8_t> bytes, std::uint32_t seed) : bytes_(bytes), seed_(seed) {}

    asio::awaitable<rt::Result<std::size_t, StreamFailure>> read_some(std::span<std::uint8_t> buf) override {
        const std::size_t left = bytes_.size() - pos_;
        if (left == 0 || buf.empty()) co_return std::size_t{0};
        std::size_t n = std::min(left, buf.size());
        if (seed_ != 0) {
            seed_ = seed_ * 1103515245u + 12345u;
            n = std::min<std::size_t>(n, 1 + (seed_ >> 16) % 37);
        }
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        co_return n;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::uint32_t seed_;
};

// The input's first four bytes as a seed (never 0), the rest as stream bytes.
inline std::uint32_t take_seed(std::span<const std::uint8_t>& input) {
    std::uint32_t seed = 1;
    if (input.size() >= 4) {
        std::memcpy(&seed, input.data(), 4);
        input = input.subspan(4);
    }
    return seed == 0 ? 1 : seed;
}

}  // namespace kestavon::net::fuzzing

// A peer's video frame stream, cut into arbitrary pieces: reading it must take
// or drop the frame exactly as parsing the whole stream does.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "chunked_stream.h"
#include "net/framing/video_stream.h"

namespace {

using kestavon::net::VideoFrame;

asio::awaitable<void> read_one(kestavon::net::RecvStream& stream, std::optional<VideoFrame>& out) {
    out = co_await kestavon::net::read_video_frame(stream);
}

// Bit for bit: a peer may send a NaN pointer coordinate, which compares
// unequal to itself.
bool same_pointer(const std::optional<kestavon::net::PointerPosition>& a,
                  const std::optional<kestavon::net::PointerPosition>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // Comparing bits is also stricter than comparing floats: 0.0 and -0.0 count as different here.
    return std::bit_cast<std::uint32_t>(a->x) == std::bit_cast<std::uint32_t>(b->x) &&
           std::bit_cast<std::uint32_t>(a->y) == std::bit_cast<std::uint32_t>(b->y);
}

bool same(const std::optional<VideoFrame>& a, const std::optional<VideoFrame>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // The payload sizes are compared before the contents, because std::equal takes its length from
    // a alone and would run past the end of a shorter b.
    return a->sequence == b->sequence && a->captured_at_ms == b->captured_at_ms && a->width == b->width &&
           a->height == b->height && a->monitor == b->monitor && a->keyframe == b->keyframe &&
           same_pointer(a->pointer, b->pointer) && a->payload.size() == b->payload.size() &&
           std::equal(a->payload.data(), a->payload.data() + a->payload.size(), b->payload.data());
}

void one_input(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const std::uint32_t seed = kestavon::net::fuzzing::take_seed(input);
    // The parser takes over a vector, so it gets its own copy of the bytes; the stream below reads
    // the fuzzer's input in place. Both start after the seed, so they see the same bytes.
    const auto parsed =
        kestavon::net::parse_video_stream(std::vector<std::uint8_t>(input.begin(), input.end()));

    asio::io_context io;
    kestavon::net::fuzzing::ChunkedRecvStream stream(input, seed);
    std::optional<VideoFrame> read;
    // The coroutine keeps references to stream and read. Both are locals that outlive io.run(),
    // which returns when the read has ended, so the result is final when it is compared.
    asio::co_spawn(io, read_one(stream, read), asio::detached);
    io.run();
    // Two rejections count as equal, as do two frames with the same fields and payload. A frame
    // accepted on one side only is a failure.
    if (!same(parsed, read)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

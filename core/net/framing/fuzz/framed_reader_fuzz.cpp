// A peer's control stream, cut into arbitrary pieces: the framed reader must
// give the same messages and the same final error as when every byte arrives
// at once.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunked_stream.h"
#include "net/framing/framed.h"

namespace {

using kestavon::net::FramedReceiver;
using kestavon::net::fuzzing::ChunkedRecvStream;

// What one pass over a stream yields. The defaulted comparison covers the messages, their order
// and the text of the error that ended the pass.
struct Outcome {
    std::vector<std::string> messages;
    std::string end;
    bool operator==(const Outcome&) const = default;
};

// Stops at the first error, an undecodable body included. The input is finite, so the end of the
// stream brings an error at the latest.
asio::awaitable<void> read_all(FramedReceiver& receiver, Outcome& out) {
    for (;;) {
        auto message = co_await kestavon::net::read_control_message(receiver);
        if (!message) {
            out.end = message.error().message();
            co_return;
        }
        out.messages.push_back(message->SerializeAsString());
    }
}

Outcome read_stream(std::span<const std::uint8_t> bytes, std::uint32_t seed) {
    asio::io_context io;
    FramedReceiver receiver(std::make_unique<ChunkedRecvStream>(bytes, seed));
    Outcome out;
    asio::co_spawn(io, read_all(receiver, out), asio::detached);
    // Returns once read_all has ended, so the references it holds to receiver and out stay valid
    // while it runs.
    io.run();
    return out;
}

void one_input(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    const std::uint32_t seed = kestavon::net::fuzzing::take_seed(input);
    // take_seed does not return 0, so the left side is cut into pieces and the right side, with
    // seed 0, is the uncut reference.
    if (read_stream(input, seed) != read_stream(input, 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

// What a relay, or anybody posing as one, sends back to a bind request, and
// what a device sends a relay. The first byte picks the part:
// - the relay's reply: what decodes survives encoding and decodes the same;
// - the bind request, as the test relay reads it: the same for token and role;
// - the bind exchange fed a run of datagrams (from the relay or elsewhere),
//   silences and clock steps: it ends within its caps on requests and time,
//   and it ends bound only on a reply from the relay that says so.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "net/connect/relay_binding.h"
#include "net/connect/relay_datagram.h"

namespace {

namespace net = kestavon::net;
using Exchange = net::RelayBindExchange;

void reply(std::span<const std::uint8_t> bytes) {
    auto bound = net::decode_bind_reply(bytes);
    if (!bound) return;
    auto again = net::decode_bind_reply(net::encode_bind_reply(bound->ok(), bound->detail()));
    if (!again || again->ok() != bound->ok() || again->detail() != bound->detail()) __builtin_trap();
}

void request(std::span<const std::uint8_t> bytes) {
    auto bind = net::decode_bind_request(bytes);
    if (!bind) return;
    auto encoded = net::encode_bind_request(bind->token(), bind->role());
    if (!encoded) return;  // too large to send again
    auto again = net::decode_bind_request(*encoded);
    // A request without a token reads as one with an empty token.
    if (!again || again->token().SerializeAsString() != bind->token().SerializeAsString() ||
        again->role() != bind->role())
        __builtin_trap();
}

void exchange(std::span<const std::uint8_t> input) {
    const net::RelayBindLimits limits{std::chrono::milliseconds(100), 3, 10, std::chrono::milliseconds(1000)};
    const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), 4000);
    const asio::ip::udp::endpoint stranger(asio::ip::make_address("127.0.0.1"), 4001);
    Exchange ex(limits, relay);
    auto now = Exchange::Clock::time_point{} + std::chrono::hours(1);
    Exchange::Action action = ex.start(now);
    std::size_t pos = 0;
    bool last_from_relay_ok = false;
    for (int steps = 0; steps < 10'000; ++steps) {
        if (std::holds_alternative<Exchange::Send>(action)) {
            action = ex.on_sent(now);
            continue;
        }
        if (const auto* failed = std::get_if<Exchange::Failed>(&action)) {
            (void)failed->error.message();
            break;
        }
        if (std::holds_alternative<Exchange::Bound>(action)) {
            if (!last_from_relay_ok) __builtin_trap();
            break;
        }
        const auto until = std::get<Exchange::Wait>(action).until;
        if (pos >= input.size()) {
            now = until;
            action = ex.on_silence(now);
            continue;
        }
        // One event: its kind and the time it takes, then for a datagram its
        // length and bytes.
        const std::uint8_t op = input[pos++];
        now += std::chrono::milliseconds(op >> 4);
        if ((op & 3) == 0 || pos >= input.size()) {
            now = std::max(now, until);
            action = ex.on_silence(now);
            continue;
        }
        const std::size_t wanted = input[pos++];
        const std::size_t len = std::min(wanted, input.size() - pos);
        const auto data = input.subspan(pos, len);
        pos += len;
        const bool from_relay = (op & 3) == 1;
        const auto decoded = net::decode_bind_reply(data);
        last_from_relay_ok = from_relay && decoded && decoded->ok();
        action = ex.on_datagram(now, from_relay ? relay : stranger, data, data.size());
    }
    if (ex.requests_sent() > limits.max_requests) __builtin_trap();
    if (!std::holds_alternative<Exchange::Bound>(action) && !std::holds_alternative<Exchange::Failed>(action))
        __builtin_trap();  // still going after ten thousand steps
}

void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: reply(rest); break;
        case 1: request(rest); break;
        default: exchange(rest); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

// Datagrams from strangers into an engine, as its socket would hand them
// over: each record of the input is one datagram from one of four hosts,
// after a step of virtual time. The engine answers, starts and ends
// handshakes and runs its timers as it would on the network.
// Input: records of [host and time step: 1 byte][length: 2 bytes, big
// endian][the datagram], to the end of the input.
// Checked: the pending incoming connections stay within the engine's bound,
// and nothing it sends is larger than the largest UDP payload it may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "identity/crypto_start.h"
#include "identity/device_key.h"
#include "net/quic/engine/engine.h"
#include "net/tls/tls_config.h"

namespace {

namespace net = kestavon::net;
namespace quic = kestavon::net::quic;

const std::shared_ptr<const net::TlsConfig>& server_tls() {
    static const auto tls = [] {
        (void)kestavon::identity::start_crypto();
        return std::move(net::server_tls_config(kestavon::identity::DeviceKey::generate())).value();
    }();
    return tls;
}

void one_input(const std::uint8_t* data, std::size_t size) {
    const auto transport = std::make_shared<net::TransportConfig>();
    const quic::EngineLimits limits;
    quic::Engine engine(quic::Address::v4({10, 0, 0, 2}, 4433), server_tls(), transport, limits);
    quic::Timestamp now = 1'000'000'000;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t head = data[at];
        const std::size_t len =
            std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        const std::span<const std::uint8_t> datagram(data + at + 3, len);
        at += 3 + len;
        now += static_cast<quic::Timestamp>(head >> 2) * 1'000'000;
        const auto from = quic::Address::v4({192, 0, 2, static_cast<std::uint8_t>(1 + (head & 3))}, 999);
        if (engine.next_expiry() <= now) engine.on_expiry(now);
        engine.on_datagram(datagram, from, now);
        engine.write(now);
        for (const auto& d : engine.outbox().datagrams())
            if (d.size > transport->max_udp_payload) std::abort();
        engine.outbox().clear();
        while (engine.next_event()) {
        }
        while (auto in = engine.take_accepted()) engine.release(*in, now);
        while (engine.next_notice()) {
        }
        if (engine.connection_count() > limits.max_pending_incoming) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

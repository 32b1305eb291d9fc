#pragma once
// Two engines on a simulated network for the engine's tests: device keys,
// TLS configurations as devices make them, and the steps every test takes
// (dial, accept, open, write, read) run on virtual time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "net/quic/engine/engine.h"
#include "net/tls/tls_config.h"
#include "support/net/sim/engine_net.h"

namespace kestavon::net::quic {

using namespace std::chrono_literals;
using testsupport::EngineNet;
using testsupport::PathShape;

inline std::shared_ptr<const TransportConfig> real_transport() {
    return std::make_shared<TransportConfig>();
}

inline std::shared_ptr<const TlsConfig> device_server_tls(const identity::DeviceKey& key) {
    return std::move(server_tls_config(key)).value();
}

inline std::shared_ptr<const TlsConfig> device_client_tls(const identity::DeviceKey& key,
                                                          const identity::PublicKey& pin) {
    const std::span<const std::uint8_t> alpn{reinterpret_cast<const std::uint8_t*>(KESTAVON_ALPN.data()),
                                             KESTAVON_ALPN.size()};
    return std::move(client_tls_config(key, PeerPin::expected(pin), alpn)).value();
}

struct SimPeers {
    struct Pair {
        ConnId out = 0;  // on a
        ConnId in = 0;   // on b
    };

    explicit SimPeers(std::uint64_t seed, std::shared_ptr<const TransportConfig> transport = real_transport(),
                      EngineLimits limits = {})
        : net(seed),
          a(net.add(Address::v4({10, 0, 0, 1}, 4433), device_server_tls(a_key), transport, limits)),
          b(net.add(Address::v4({10, 0, 0, 2}, 4433), device_server_tls(b_key), transport, limits)) {}

    Engine& ea() { return *a.engine; }
    Engine& eb() { return *b.engine; }

    // Starts a dial from a to b pinning `pin` (b's own key by default).
    ConnId dial(std::optional<identity::PublicKey> pin = std::nullopt) {
        auto c = ea().connect(b.address, device_client_tls(a_key, pin.value_or(b_key.public_key())),
                              KESTAVON_SERVER_NAME, net.now());
        EXPECT_TRUE(c) << (c ? "" : c.error().description());
        return c ? *c : 0;
    }
    // Runs until the dial `out` is established or ended and b has taken an
    // incoming connection that did not fail (or, failing that, the last one
    // b took); `in` is 0 when b took none. Failed attempts of strangers
    // that b took before are passed over, as an accept loop does.
    Pair finish_dial(ConnId out, std::chrono::nanoseconds limit) {
        Pair p{out, 0};
        net.run_until(
            [&] {
                while (!p.in || eb().error(p.in))
                    if (auto id = eb().take_accepted()) {
                        p.in = *id;
                    } else {
                        break;
                    }
                return (ea().established(out) || ea().error(out)) && p.in != 0 &&
                       (!eb().error(p.in) || ea().error(out));
            },
            limit);
        return p;
    }
    std::optional<Pair> connect(std::chrono::nanoseconds limit = 10s) {
        const Pair p = finish_dial(dial(), limit);
        if (!ea().established(p.out) || p.in == 0 || eb().error(p.in)) return std::nullopt;
        return p;
    }

    // Reads everything of a stream until its end (or failure), running the
    // network meanwhile.
    rt::Result<std::vector<std::uint8_t>, StreamFailure> read_all(Engine& e, ConnId conn, StreamId id,
                                                                  std::chrono::nanoseconds limit = 30s) {
        std::vector<std::uint8_t> got;
        std::optional<StreamFailure> failed;
        bool ended = false;
        std::vector<std::uint8_t> buf(64 * 1024);
        net.run_until(
            [&] {
                for (;;) {
                    auto r = e.read(conn, id, buf);
                    if (!r) {
                        failed = r.error();
                        return true;
                    }
                    if (!*r) return false;
                    if (**r == 0) {
                        ended = true;
                        return true;
                    }
                    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
                }
            },
            limit);
        if (failed) return rt::err(*failed);
        if (!ended) return rt::err(StreamFailure{StreamFailure::Kind::ClosedStream, 0, "not ended in time"});
        return got;
    }

    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
    EngineNet net;
    EngineNet::Node& a;
    EngineNet::Node& b;
};

inline rt::SharedBytes pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return rt::SharedBytes(std::move(v));
}

}  // namespace kestavon::net::quic

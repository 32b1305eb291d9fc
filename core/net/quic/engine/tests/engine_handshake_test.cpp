// Handshakes between two engines on a simulated network: who gets in over
// clean and lossy paths, what each side learns, and the Retry exchange.

#include <gtest/gtest.h>

#include "net/tls/device_certificate.h"
#include "sim_peers.h"

namespace kestavon::net::quic {
namespace {

TEST(EngineHandshake, BothSidesLearnTheOtherOnACleanPath) {
    SimPeers p(1);
    const auto start = p.net.now();
    auto pair = p.connect();
    ASSERT_TRUE(pair);
    // Two round trips of 200 us and the crypto: far below a millisecond.
    EXPECT_LT(p.net.now() - start, nanos(5ms));
    EXPECT_EQ(p.ea().alpn(pair->out), "kestavon/1");
    EXPECT_EQ(p.eb().remote(pair->in), p.a.address);
    EXPECT_EQ(p.eb().peer_certificates(pair->in).at(0), device_certificate(p.a_key)->certificate_der);
    EXPECT_EQ(p.ea().peer_certificates(pair->out).at(0), device_certificate(p.b_key)->certificate_der);
    EXPECT_EQ(p.ea().connection_count(), 1u);
    EXPECT_EQ(p.eb().connection_count(), 1u);
}

TEST(EngineHandshake, CompletesUnderLossWithinTheHandshakeLimit) {
    struct Case {
        double loss;
        std::uint64_t seed;
    };
    const Case cases[] = {{0.1, 1}, {0.1, 2}, {0.3, 3}, {0.3, 4}, {0.5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
        SimPeers p(c.seed);
        p.net.network().set_default(PathShape{20ms, 0, SIZE_MAX, c.loss});
        auto pair = p.connect(15s);
        ASSERT_TRUE(pair) << "not connected after " << (p.net.now() / 1'000'000) << " ms";
    }
}

TEST(EngineHandshake, WrongPinIsRefusedOnBothSides) {
    SimPeers p(1);
    const auto pair = p.finish_dial(p.dial(identity::DeviceKey::generate().public_key()), 5s);
    ASSERT_TRUE(p.ea().error(pair.out));
    EXPECT_EQ(p.ea().error(pair.out)->kind, ConnectionError::Kind::TransportError);
    EXPECT_EQ(p.ea().error(pair.out)->code, 0x12au);
    // The server offers the failed attempt to accept, as failed.
    ASSERT_NE(pair.in, 0u);
    p.net.run_for(100ms);
    EXPECT_TRUE(p.eb().error(pair.in));
}

TEST(EngineHandshake, EveryAttemptProvesItsAddressWhenTheEngineAsksAll) {
    EngineLimits all_retry;
    all_retry.validation.unproven_before_retry = 0;
    SimPeers p(7, real_transport(), all_retry);
    int retries = 0;
    p.net.network().set_filter([&](const Address&, const Address&, std::span<const std::uint8_t> d) {
        if (!d.empty() && (d[0] & 0xf0) == 0xf0) ++retries;
        return true;
    });
    ASSERT_TRUE(p.connect());
    EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace kestavon::net::quic

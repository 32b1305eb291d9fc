// How connections and endpoints end on real sockets: the last handle, the
// io_context's shutdown, a failed incoming attempt. What takes time (idle
// timeout, keep-alive, graceful closes, resets, readings) runs on simulated
// paths in quic_sim_lifetime_test.cpp.

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>

#include "net/connect/peer_connection.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::loopback_of;
using testsupport::QuicTestBed;
using Clock = std::chrono::steady_clock;

struct Pair {
    PeerConnection out;
    PeerConnection in;
};

asio::awaitable<Pair> connect_via(std::shared_ptr<DeviceEndpoint> a, std::shared_ptr<DeviceEndpoint> b,
                                  asio::ip::udp::endpoint to, identity::PublicKey b_key) {
    auto [d, acc] = co_await (dial(a, to, b_key) && accept_connection(b));
    if (!d) throw std::runtime_error(d.error().message());
    if (!acc || !*acc) throw std::runtime_error("accept failed");
    co_return Pair{std::move(*d), std::move(**acc)};
}

class QuicLifetime : public ::testing::Test {
protected:
    QuicTestBed bed;
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
};

TEST_F(QuicLifetime, ReleasingTheLastHandleClosesTheConnection) {
    auto a = bed.endpoint(a_key);
    auto b = bed.endpoint(b_key);
    auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
    auto clone = p.out;  // clones share the connection
    p.out.connection.reset();
    EXPECT_FALSE(p.in.connection->close_reason());
    clone.connection.reset();
    auto why = bed.run(p.in.connection->closed());
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why.code, 0u);
    EXPECT_EQ(why.reason, "");
}

// A coroutine suspended on an endpoint holds that endpoint, so nothing else
// ends it when the io_context goes away with the wait still pending: the
// io_context's shutdown must destroy such waits as it destroys its own
// operations, or the endpoint (socket, connections, TLS state) outlives it
// for good. An accept and a dial in its handshake, each the only holder of
// its endpoint.
TEST(QuicShutdown, IoContextShutdownReleasesEndpointsHeldOnlyByTheirWaits) {
    const auto a_key = identity::DeviceKey::generate();
    const auto b_key = identity::DeviceKey::generate();
    std::weak_ptr<DeviceEndpoint> accepting;
    std::weak_ptr<DeviceEndpoint> dialling;
    {
        asio::io_context io;
        const asio::ip::udp::endpoint any_port(asio::ip::make_address("127.0.0.1"), 0);
        asio::ip::udp::socket silent(io, any_port);
        auto a = make_endpoint(asio::ip::udp::socket(io, any_port), a_key, {});
        auto b = make_endpoint(asio::ip::udp::socket(io, any_port), b_key, {});
        ASSERT_TRUE(a && b);
        accepting = *a;
        dialling = *b;
        asio::co_spawn(
            io, [ep = std::move(*a)]() -> asio::awaitable<void> { (void)co_await accept_connection(ep); },
            asio::detached);
        asio::co_spawn(
            io,
            [ep = std::move(*b), to = silent.local_endpoint(),
             key = a_key.public_key()]() -> asio::awaitable<void> { (void)co_await dial(ep, to, key); },
            asio::detached);
        // Runs both up to their waits; nothing is ready after that.
        io.poll();
        ASSERT_FALSE(accepting.expired());
        ASSERT_FALSE(dialling.expired());
        EXPECT_EQ(dialling.lock()->connection_count(), 1u);
    }
    EXPECT_TRUE(accepting.expired());
    EXPECT_TRUE(dialling.expired());
}

TEST_F(QuicLifetime, IncomingAttemptWithoutCertificateLeavesTheNextAcceptWaiting) {
    auto a = bed.endpoint(a_key);
    auto b = bed.endpoint(b_key);
    auto bad = testsupport::tls_from(TlsConfig::Role::Client, {}, a_key, PeerPin::expected(b_key.public_key()),
                                 "kestavon/1");
    auto run = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        auto [dialled, first] =
            co_await (testsupport::dial_with(a, loopback_of(*b), bad) && accept_connection(b));
        const bool refused = !dialled && first && !*first;
        auto [good, second] = co_await (dial(a, loopback_of(*b), b_key.public_key()) && accept_connection(b));
        co_return std::pair{refused, good.ok() && second && second->ok()};
    };
    auto [refused, next_ok] = bed.run(run());
    EXPECT_TRUE(refused);
    EXPECT_TRUE(next_ok);
}

}  // namespace
}  // namespace kestavon::net

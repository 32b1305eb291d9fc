// How connections and endpoints end: keep-alive and idle timeout, graceful
// and immediate closes, the last handle, endpoint shutdown, and the readings
// a connection gives while it lives.

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/connect/peer_connection.h"
#include "support/net/quic_test_bed.h"
#include "support/net/udp_proxy.h"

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

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class QuicLifetime : public ::testing::Test {
protected:
    QuicTestBed bed;
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
};

TEST_F(QuicLifetime, KeepAliveHoldsASilentConnectionPastTheIdleTimeout) {
    const auto t = testsupport::short_timings(600ms, 150ms);
    auto a = bed.endpoint(a_key, t);
    auto b = bed.endpoint(b_key, t);
    auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
    bed.run(sleep_for(2000ms));  // more than three idle timeouts without application traffic
    EXPECT_FALSE(p.out.connection->close_reason());
    EXPECT_FALSE(p.in.connection->close_reason());
}

TEST_F(QuicLifetime, VanishedPeerEndsAfterTheIdleTimeout) {
    struct Case {
        const char* name;
        net::Timings timings;
    };
    // The real 15 s once; shrunk otherwise.
    for (const Case& c :
         {Case{"shrunk", testsupport::short_timings(700ms, 200ms)}, Case{"real", net::Timings{}}}) {
        SCOPED_TRACE(c.name);
        auto a = bed.endpoint(a_key, c.timings);
        auto b = bed.endpoint(b_key, c.timings);
        testsupport::UdpProxy proxy(loopback_of(*b), 0.0, 1);
        auto p = bed.run(connect_via(a, b, proxy.address(), b_key.public_key()));
        proxy.set_blackhole(true);
        const auto start = Clock::now();
        auto why = bed.run(p.out.connection->closed(), c.timings.idle_timeout + 5s);
        const auto took = Clock::now() - start;
        EXPECT_EQ(why.kind, ConnectionError::Kind::TimedOut);
        // The idle timer runs from the last packet heard, which can come up
        // to one keep-alive interval before the blackhole.
        EXPECT_GE(took, c.timings.idle_timeout - c.timings.keep_alive - 50ms);
        EXPECT_LT(took, c.timings.idle_timeout + 2s);
        EXPECT_EQ(NetError::connection_lost(why).message(),
                  "Verbindung beendet: keine Antwort der Gegenstelle");
    }
}

TEST_F(QuicLifetime, CloseGracefullyWaitsForThePeerAtMostTheGrace) {
    net::Timings t;
    t.close_grace = 800ms;
    auto a = bed.endpoint(a_key, t);
    auto b = bed.endpoint(b_key, t);
    {
        // The peer closes after 0.3 s: we return then, and send nothing more.
        auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
        auto peer_closes = [&]() -> asio::awaitable<void> {
            co_await sleep_for(300ms);
            close_connection(p.in.connection, "session end");
        };
        const auto start = Clock::now();
        bed.run([&]() -> asio::awaitable<void> {
            co_await (close_gracefully(p.out.connection, "session end") && peer_closes());
        }());
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 290ms);
        EXPECT_LT(took, 700ms);
        EXPECT_EQ(p.out.connection->close_reason()->kind, ConnectionError::Kind::ApplicationClosed);
    }
    {
        // The peer keeps it open: we close after the grace, and it hears why.
        auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
        const auto start = Clock::now();
        bed.run(close_gracefully(p.out.connection, "session end"));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 790ms);
        EXPECT_LT(took, 1500ms);
        auto why = bed.run(p.in.connection->closed());
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "session end");
    }
}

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

TEST_F(QuicLifetime, ClosingTheEndpointEndsAcceptAndEveryConnection) {
    auto a = bed.endpoint(a_key);
    auto b = bed.endpoint(b_key);
    auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
    auto run = [&]() -> asio::awaitable<bool> {
        auto waiting = [&]() -> asio::awaitable<bool> {
            co_return !(co_await accept_connection(b)).has_value();
        };
        auto closing = [&]() -> asio::awaitable<void> {
            co_await sleep_for(100ms);
            co_await close_endpoint(b);
        };
        co_return co_await (waiting() && closing());
    };
    EXPECT_TRUE(bed.run(run()));
    EXPECT_EQ(b->connection_count(), 0u);
    auto why = bed.run(p.out.connection->closed());
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why.reason, "shutdown");
    EXPECT_FALSE(bed.run(accept_connection(b)).has_value());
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

TEST_F(QuicLifetime, PeerThatLostItsStateAnswersWithAStatelessReset) {
    auto a = bed.endpoint(a_key);
    auto b = bed.endpoint(b_key);
    auto p = bed.run(connect_via(a, b, loopback_of(*b), b_key.public_key()));
    {
        // b forgets the connection without a word, as after a crash.
        quic::Locked lk(p.in.connection->core().guard());
        p.in.connection->state().abandon({ConnectionError::Kind::LocallyClosed, 0, ""});
    }
    auto run = [&]() -> asio::awaitable<ConnectionError> {
        auto s = co_await open_uni_stream(p.out.connection);
        co_await (*s)->write_all(rt::SharedBytes(std::vector<std::uint8_t>(300, 1)));
        co_return co_await p.out.connection->closed();
    };
    const auto start = Clock::now();
    const auto why = bed.run(run());
    EXPECT_EQ(why.kind, ConnectionError::Kind::Reset);
    EXPECT_LT(Clock::now() - start, 2s);  // long before the idle timeout
    EXPECT_EQ(NetError::connection_lost(why).message(),
              "Verbindung beendet: von der Gegenstelle zurückgesetzt");
}

TEST_F(QuicLifetime, ReadingsCountSentAndLostPacketsOnceEach) {
    auto a = bed.endpoint(a_key);
    auto b = bed.endpoint(b_key);
    // 5 % of the datagrams in each direction vanish.
    testsupport::UdpProxy proxy(loopback_of(*b), 0.05, 12345);
    auto p = bed.run(connect_via(a, b, proxy.address(), b_key.public_key()), 20s);
    // Each round puts two small streams in flight at once, so that most
    // packets carry data of both: a lost one is still one lost packet.
    auto send = [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> piece(400, 0x5a);
        for (int i = 0; i < 400; ++i) {
            auto s1 = co_await open_uni_stream(p.out.connection);
            auto s2 = co_await open_uni_stream(p.out.connection);
            co_await (*s1)->write_all(rt::SharedBytes::copy_of(piece));
            co_await (*s2)->write_all(rt::SharedBytes::copy_of(piece));
            (void)(*s1)->finish();
            (void)(*s2)->finish();
            for (int k = 0; k < 2; ++k) {
                auto in = co_await accept_uni_stream(p.in.connection);
                std::vector<std::uint8_t> buf(4096);
                while (true) {
                    auto n = co_await (*in)->read_some(buf);
                    if (!n || *n == 0) break;
                }
            }
        }
        std::vector<std::uint8_t> frame(50'000, 0x5a);
        for (int i = 0; i < 40; ++i) {
            auto s = co_await open_uni_stream(p.out.connection);
            co_await (*s)->write_all(rt::SharedBytes::copy_of(frame));
            (void)(*s)->finish();
            auto in = co_await accept_uni_stream(p.in.connection);
            std::vector<std::uint8_t> buf(65536);
            while (true) {
                auto n = co_await (*in)->read_some(buf);
                if (!n || *n == 0) break;
            }
        }
    };
    bed.run(send(), 60s);
    const auto r = p.out.connection->readings();
    const float loss = p.out.connection->loss_percent();
    std::printf("sent %llu packets, %llu lost (%.2f %%), proxy dropped %llu of ours, %llu of %llu in all, rtt %.3f ms\n",
                static_cast<unsigned long long>(r.packets_sent),
                static_cast<unsigned long long>(r.packets_lost), loss,
                static_cast<unsigned long long>(proxy.dropped_towards_target()),
                static_cast<unsigned long long>(proxy.dropped()),
                static_cast<unsigned long long>(proxy.dropped() + proxy.forwarded()),
                std::chrono::duration<double, std::milli>(r.rtt).count());
    EXPECT_GT(r.packets_sent, 2000u);
    // Every datagram of ours the proxy dropped is one lost packet; a few more
    // come from losses declared spuriously (an acknowledgement lost on the way
    // back), a few fewer from the last ones, still in flight at the end.
    const double dropped = static_cast<double>(proxy.dropped_towards_target());
    EXPECT_GT(static_cast<double>(r.packets_lost), 0.8 * dropped);
    EXPECT_LT(static_cast<double>(r.packets_lost), 1.25 * dropped);
    EXPECT_GT(loss, 3.5f);
    EXPECT_LT(loss, 7.0f);
    EXPECT_GT(r.rtt.count(), 0);
    EXPECT_LT(r.rtt, 100ms);  // sampled, no longer the 333 ms initial estimate

    // A clean path loses nothing.
    auto c = bed.endpoint(identity::DeviceKey::generate());
    auto q = bed.run(connect_via(c, b, loopback_of(*b), b_key.public_key()));
    p = std::move(q);
    bed.run(send(), 60s);
    EXPECT_EQ(p.out.connection->readings().packets_lost, 0u);
    EXPECT_EQ(p.out.connection->loss_percent(), 0.0f);
}

}  // namespace
}  // namespace kestavon::net

// How connections live and end, with whole endpoints (handles, driver,
// engine) over simulated paths on virtual time: every limit is the real one
// or a shrunk one, and each is met to the millisecond of virtual time however
// loaded the machine is.

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "net/connect/peer_connection.h"
#include "support/net/sim_link/sim_bed.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::SimBed;
using Dur = std::chrono::nanoseconds;

struct Pair {
    PeerConnection out;
    PeerConnection in;
};

asio::awaitable<Pair> connect_pair(std::shared_ptr<DeviceEndpoint> a, std::shared_ptr<DeviceEndpoint> b,
                                   asio::ip::udp::endpoint to, identity::PublicKey b_key) {
    auto [d, acc] = co_await (dial(a, to, b_key) && accept_connection(b));
    if (!d) throw std::runtime_error(d.error().message());
    if (!acc || !*acc) throw std::runtime_error("accept failed");
    co_return Pair{std::move(*d), std::move(**acc)};
}

Timings limits(Dur idle, Dur keep_alive) {
    Timings t;
    t.idle_timeout = std::chrono::duration_cast<Millis>(idle);
    t.keep_alive = std::chrono::duration_cast<Millis>(keep_alive);
    return t;
}

struct Hosts {
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
};

TEST(QuicSimLifetime, IdleTimeoutAndKeepAlive) {
    struct Case {
        std::string name;
        Timings timings;
        Dur delay;
        bool vanish;  // every datagram between the two is lost from the start of the silence on
        Dur silence;  // how long nobody sends anything of the application's
    };
    const std::vector<Case> cases = {
        {"keep-alive holds a silent connection, real limits", {}, 20ms, false, 60s},
        {"keep-alive holds a silent connection, shrunk limits", limits(600ms, 150ms), 20ms, false, 2s},
        {"keep-alive over a far path", limits(2s, 500ms), 300ms, false, 10s},
        {"vanished peer, real limits", {}, 20ms, true, 0s},
        {"vanished peer, shrunk limits", limits(700ms, 200ms), 20ms, true, 0s},
        {"vanished peer over a far path", limits(3s, 1s), 300ms, true, 0s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts h;
        SimBed bed(11);
        bed.network().set_default({.delay = c.delay});
        auto a = bed.endpoint(1, h.a_key, c.timings);
        auto b = bed.endpoint(2, h.b_key, c.timings);
        auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 10s);
        if (!c.vanish) {
            bed.vt().run_for(c.silence);
            EXPECT_FALSE(p.out.connection->close_reason());
            EXPECT_FALSE(p.in.connection->close_reason());
            // Keep-alives are all that kept it: a few packets per interval.
            const auto sent =
                p.out.connection->readings().packets_sent + p.in.connection->readings().packets_sent;
            EXPECT_LT(sent, 40u + 4u * static_cast<std::uint64_t>(c.silence / c.timings.keep_alive));
            continue;
        }
        bed.network().cut(testsupport::SimLink::host(1), testsupport::SimLink::host(2), true);
        bed.network().cut(testsupport::SimLink::host(2), testsupport::SimLink::host(1), true);
        const auto start = bed.vt().now();
        const auto why = bed.vt().run(p.out.connection->closed(), c.timings.idle_timeout + 5s);
        const auto took = bed.vt().now() - start;
        EXPECT_EQ(why.kind, ConnectionError::Kind::TimedOut);
        EXPECT_EQ(NetError::connection_lost(why).message(),
                  "Verbindung beendet: keine Antwort der Gegenstelle");
        // The idle timer runs from the last packet heard, which came at most
        // a keep-alive interval (and a path's delay) before the cut, or from
        // the first one sent after it.
        EXPECT_GE(took, c.timings.idle_timeout - c.timings.keep_alive - c.delay);
        EXPECT_LE(took, c.timings.idle_timeout + c.delay);
    }
}

TEST(QuicSimLifetime, DialIntoSilenceEndsAtTheFirstLimitThatRunsOut) {
    struct Case {
        std::string name;
        Timings timings;
        Dur at_least;
        Dur below;
    };
    Timings short_idle = limits(500ms, 150ms);
    Timings short_handshake;
    short_handshake.handshake_timeout = 3s;
    const std::vector<Case> cases = {
        {"the real limits", {}, 15s, 15100ms},
        // The transport keeps a connection at least three probe timeouts
        // (of the initial round-trip estimate, 333 ms: about 1 s each).
        {"an idle timeout shorter than three probe timeouts", short_idle, 2900ms, 3100ms},
        {"a shorter handshake limit", short_handshake, 3s, 3100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts h;
        SimBed bed(5);
        bed.network().set_default({.delay = 10ms});
        auto a = bed.endpoint(1, h.a_key, c.timings);
        const auto start = bed.vt().now();
        // Nobody at host 9.
        auto r = bed.vt().run(dial(a, SimBed::address(9), h.b_key.public_key()), 30s);
        const auto took = bed.vt().now() - start;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Verbindungsaufbau fehlgeschlagen: keine Antwort der Gegenstelle");
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(a->connection_count(), 0u);
    }
}

TEST(QuicSimLifetime, HandshakeGetsThroughLossWithinItsLimit) {
    for (const double loss : {0.0, 0.1, 0.25}) {
        for (const std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("loss " + std::to_string(loss) + " seed " + std::to_string(seed));
            Hosts h;
            SimBed bed(seed);
            bed.network().set_default({.delay = 30ms, .loss = loss});
            auto a = bed.endpoint(1, h.a_key);
            auto b = bed.endpoint(2, h.b_key);
            const auto start = bed.vt().now();
            auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 15s);
            const auto took = bed.vt().now() - start;
            EXPECT_FALSE(p.out.connection->close_reason());
            if (loss == 0.0) {
                EXPECT_LT(took, 200ms) << "two round trips of 60 ms, and a little";
            }
            EXPECT_LT(took, 15s);
        }
    }
}

TEST(QuicSimLifetime, ALostDialIsSentAgainAtEachRetransmissionTimeout) {
    // Everything sent before `lost_for` has passed vanishes (the dial's first
    // flight, then its resends too, as behind a NAT mapping that is not yet
    // there). The transport's first timeout is 3 x the initial RTT estimate
    // (333 ms), each next one twice the last; the handshake then needs
    // two round trips of 60 ms more.
    struct Case {
        Dur lost_for;
        Dur resent_at;
    };
    for (const Case c : {Case{1ms, 999ms}, Case{1500ms, 2997ms}, Case{3500ms, 6993ms}}) {
        SCOPED_TRACE("lost for " + std::to_string(std::chrono::duration_cast<Millis>(c.lost_for).count()) +
                     " ms");
        Hosts h;
        SimBed bed(1);
        bed.network().set_default({.delay = 30ms});
        auto a = bed.endpoint(1, h.a_key);
        auto b = bed.endpoint(2, h.b_key);
        const auto start = bed.vt().now();
        bed.network().set_filter(
            [&](const auto&, const auto&, auto) { return bed.vt().now() - start >= c.lost_for; });
        auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 15s);
        const auto took = bed.vt().now() - start;
        EXPECT_FALSE(p.out.connection->close_reason());
        EXPECT_GE(took, c.resent_at);
        EXPECT_LT(took, c.resent_at + 200ms);
        bed.network().set_filter(nullptr);
    }
}

TEST(QuicSimLifetime, PeerThatLostTheConnectionAnswersWithAStatelessReset) {
    Hosts h;
    SimBed bed(3);
    bed.network().set_default({.delay = 20ms});
    auto a = bed.endpoint(1, h.a_key);
    auto b = bed.endpoint(2, h.b_key);
    auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 5s);
    // b forgets the connection without a word, as after a crash of the
    // process that held it; the endpoint's reset key stays.
    b->drop_connections();
    auto run = [&]() -> asio::awaitable<ConnectionError> {
        auto s = co_await open_uni_stream(p.out.connection);
        co_await (*s)->write_all(rt::SharedBytes(std::vector<std::uint8_t>(300, 1)));
        co_return co_await p.out.connection->closed();
    };
    const auto start = bed.vt().now();
    const auto why = bed.vt().run(run(), 20s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::Reset);
    EXPECT_EQ(NetError::connection_lost(why).message(),
              "Verbindung beendet: von der Gegenstelle zurückgesetzt");
    // A round trip or so, not the 15 s idle timeout.
    EXPECT_LT(bed.vt().now() - start, 500ms);
}

TEST(QuicSimLifetime, CloseGracefullyWaitsForThePeerAtMostTheGrace) {
    struct Case {
        std::string name;
        std::optional<Dur> peer_closes_after;  // none: the peer keeps it open
        Dur expected;
    };
    const std::vector<Case> cases = {
        {"the peer closes first", 300ms, 300ms},
        {"the peer keeps it open", std::nullopt, 800ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hosts h;
        SimBed bed(4);
        bed.network().set_default({.delay = 20ms});
        Timings t;
        t.close_grace = 800ms;
        auto a = bed.endpoint(1, h.a_key, t);
        auto b = bed.endpoint(2, h.b_key, t);
        auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 5s);
        auto peer = [&]() -> asio::awaitable<void> {
            if (!c.peer_closes_after) co_return;
            co_await bed.vt().clock()->sleep_for(*c.peer_closes_after);
            close_connection(p.in.connection, "session end");
        };
        auto both = [&]() -> asio::awaitable<void> {
            co_await (close_gracefully(p.out.connection, "session end") && peer());
        };
        const auto start = bed.vt().now();
        bed.vt().run(both(), 5s);
        const auto took = bed.vt().now() - start;
        // The peer's close takes one way to arrive.
        EXPECT_GE(took, c.expected);
        EXPECT_LE(took, c.expected + 25ms);
        auto why = bed.vt().run(p.in.connection->closed(), 5s);
        if (c.peer_closes_after) {
            EXPECT_EQ(p.out.connection->close_reason()->kind, ConnectionError::Kind::ApplicationClosed);
        } else {
            EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
            EXPECT_EQ(why.code, 0u);
            EXPECT_EQ(why.reason, "session end");
        }
    }
}

TEST(QuicSimLifetime, ClosingTheEndpointEndsAcceptAndEveryConnection) {
    Hosts h;
    SimBed bed(6);
    bed.network().set_default({.delay = 20ms});
    auto a = bed.endpoint(1, h.a_key);
    auto b = bed.endpoint(2, h.b_key);
    auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 5s);
    auto run = [&]() -> asio::awaitable<bool> {
        auto waiting = [&]() -> asio::awaitable<bool> {
            co_return !(co_await accept_connection(b)).has_value();
        };
        auto closing = [&]() -> asio::awaitable<void> {
            co_await bed.vt().clock()->sleep_for(100ms);
            co_await close_endpoint(b);
        };
        co_return co_await (waiting() && closing());
    };
    EXPECT_TRUE(bed.vt().run(run(), 5s));
    EXPECT_EQ(b->connection_count(), 0u);
    auto why = bed.vt().run(p.out.connection->closed(), 5s);
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why.reason, "shutdown");
    EXPECT_FALSE(bed.vt().run(accept_connection(b), 1s).has_value());
    auto late = bed.vt().run(dial(b, SimBed::address(1), h.a_key.public_key()), 1s);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "Verbindungsaufbau fehlgeschlagen: Endpunkt wird beendet");
}

TEST(QuicSimLifetime, ReadingsCountSentAndLostPacketsOnceEach) {
    // 5 % of the datagrams in each direction vanish, at random but the same
    // every run.
    Hosts h;
    SimBed bed(12345);
    bed.network().set_default({.delay = 10ms, .loss = 0.05});
    auto a = bed.endpoint(1, h.a_key);
    auto b = bed.endpoint(2, h.b_key);
    auto p = bed.vt().run(connect_pair(a, b, SimBed::address(2), h.b_key.public_key()), 20s);
    const auto before = bed.network().counters(testsupport::SimLink::host(1), testsupport::SimLink::host(2));
    auto send = [&]() -> asio::awaitable<void> {
        const std::vector<std::uint8_t> frame(50'000, 0x5a);
        for (int i = 0; i < 100; ++i) {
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
    const auto r0 = p.out.connection->readings();
    bed.vt().run(send(), 120s);
    bed.vt().run_for(1s);  // the last acknowledgements
    const auto r = p.out.connection->readings();
    const auto after = bed.network().counters(testsupport::SimLink::host(1), testsupport::SimLink::host(2));
    const auto lost_on_path = static_cast<double>(after.lost - before.lost);
    const auto lost = static_cast<double>(r.packets_lost - r0.packets_lost);
    EXPECT_GT(r.packets_sent - r0.packets_sent, 3000u);
    // Every datagram of ours the path lost is one lost packet; a few more
    // come from losses declared spuriously (an acknowledgement lost on the
    // way back).
    EXPECT_GE(lost, 0.9 * lost_on_path);
    EXPECT_LE(lost, 1.25 * lost_on_path);
    EXPECT_GT(p.out.connection->loss_percent(), 3.5f);
    EXPECT_LT(p.out.connection->loss_percent(), 7.0f);
    EXPECT_GE(r.min_rtt, 20ms);
    EXPECT_LT(r.min_rtt, 25ms);
}

}  // namespace
}  // namespace kestavon::net

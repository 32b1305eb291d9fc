// How connections between two engines end, on virtual time: keep-alive and
// the idle timeout without sleeping, closes by either side and by letting go,
// stateless resets from a peer that lost its state, a dial into silence, and
// the endpoint closing.

#include <gtest/gtest.h>

#include "sim_peers.h"

namespace kestavon::net::quic {
namespace {

// Drives two engines, a dialling and b accepting, through every way a connection can end, each
// test with its own SimPeers. Virtual time moves only when a test runs the simulated network, so
// timeouts of a minute cost no waiting and their bounds can be tight. After the event, a test
// reads the outcome through error(), with pair->out asked of a's engine and pair->in of b's, since
// each id belongs to its own engine. connection_count() then tells whether the closing period is
// over as well. transport_with and kTimings supply the timeouts where the test depends on them.
std::shared_ptr<const TransportConfig> transport_with(std::chrono::milliseconds idle,
                                                      std::chrono::milliseconds keep_alive) {
    auto t = std::make_shared<TransportConfig>();
    t->max_idle_timeout = idle;
    t->keep_alive_interval = keep_alive;
    t->handshake_timeout = idle;
    return t;
}

struct Timing {
    const char* name;
    std::chrono::milliseconds idle;
    std::chrono::milliseconds keep_alive;
};
// Each keep-alive interval is at most a third of its idle timeout (5 s of 15 s, 150 ms of 600 ms).
// A row with the interval at or above the timeout would break the keep-alive test and empty the
// lower bound of the vanished-peer test.
const Timing kTimings[] = {
    {"real", 15'000ms, 5'000ms}, {"shrunk", 600ms, 150ms}, {"long", 60'000ms, 20'000ms}};

TEST(EngineLifetime, KeepAliveHoldsASilentConnectionPastTheIdleTimeout) {
    for (const auto& t : kTimings) {
        SCOPED_TRACE(t.name);
        SimPeers p(1, transport_with(t.idle, t.keep_alive));
        auto pair = p.connect();
        ASSERT_TRUE(pair);
        // For "real" this is 60 s, or twelve keep-alive intervals; without keep-alives both sides
        // would have timed out after 15 s.
        p.net.run_for(4 * t.idle);  // no application traffic at all
        EXPECT_FALSE(p.ea().error(pair->out));
        EXPECT_FALSE(p.eb().error(pair->in));
    }
}

TEST(EngineLifetime, VanishedPeerEndsTheConnectionAfterTheIdleTimeout) {
    for (const auto& t : kTimings) {
        SCOPED_TRACE(t.name);
        SimPeers p(2, transport_with(t.idle, t.keep_alive));
        auto pair = p.connect();
        ASSERT_TRUE(pair);
        // Half an interval puts the start of the silence between two keep-alives rather than right
        // on one.
        p.net.run_for(t.keep_alive / 2);
        p.b.silent = true;
        const auto vanished = p.net.now();
        ASSERT_TRUE(p.net.run_until([&] { return p.ea().error(pair->out).has_value(); }, 2 * t.idle));
        const auto took = std::chrono::nanoseconds(p.net.now() - vanished);
        EXPECT_EQ(p.ea().error(pair->out)->kind, ConnectionError::Kind::TimedOut);
        EXPECT_EQ(NetError::connection_lost(*p.ea().error(pair->out)).message(),
                  "Verbindung beendet: keine Antwort der Gegenstelle");
        // The idle timer runs from the last packet heard, which came at most
        // one keep-alive interval before the silence.
        EXPECT_GE(took, t.idle - t.keep_alive);
        // With "real", silence starts 2.5 s after the connect. If the last packet came at the
        // connect, the timeout follows 12.5 s later, inside the window of 10 s to 15 s.
        EXPECT_LE(took, t.idle);
        // The silent side hears nothing either, and ends on its own timer.
        EXPECT_TRUE(p.net.run_until([&] { return p.eb().error(pair->in).has_value(); }, t.idle));
    }
}

TEST(EngineLifetime, ClosesReachThePeerWithTheirCodeAndReason) {
    struct Case {
        const char* name;
        bool by_release;
        std::uint64_t code;
        const char* reason;
    };
    const Case cases[] = {{"close", false, 0, "session end"},
                          {"close with another code", false, 7, "probe"},
                          {"last handle released", true, 0, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPeers p(3);
        auto pair = p.connect();
        ASSERT_TRUE(pair);
        // A release carries no code or reason of its own, so its row expects the peer to see code
        // 0 and an empty reason.
        if (c.by_release)
            p.ea().release(pair->out, p.net.now());
        else
            p.ea().close(pair->out, c.code, c.reason, p.net.now());
        ASSERT_TRUE(p.net.run_until([&] { return p.eb().error(pair->in).has_value(); }, 1s));
        const auto why = *p.eb().error(pair->in);
        EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
        EXPECT_EQ(why.code, c.code);
        EXPECT_EQ(why.reason, c.reason);
        // After a release the dialler has given up its id, so its own error is read only in the
        // close cases.
        if (!c.by_release) {
            EXPECT_EQ(p.ea().error(pair->out)->kind, ConnectionError::Kind::LocallyClosed);
        }
        // Both closing periods end: neither engine counts it any more.
        ASSERT_TRUE(p.net.run_until(
            [&] { return p.ea().connection_count() == 0 && p.eb().connection_count() == 0; }, 5s));
    }
}

TEST(EngineLifetime, PeerThatLostTheConnectionAnswersWithAStatelessReset) {
    struct Case {
        const char* name;
        bool new_keys;  // restarted with fresh keys, or lost only the connection
        ConnectionError::Kind kind;
        std::chrono::nanoseconds within;
    };
    // A host with new keys cannot make a reset we recognise: only the idle
    // timeout notices it.
    const Case cases[] = {{"connection forgotten", false, ConnectionError::Kind::Reset, 1s},
                          {"restarted with new keys", true, ConnectionError::Kind::TimedOut, 16s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimPeers p(4);
        auto pair = p.connect();
        ASSERT_TRUE(pair);
        if (c.new_keys)
            p.net.restart(p.b);
        else
            p.eb().drop_all();
        const auto lost = p.net.now();
        auto s = p.ea().open_stream(pair->out, false);
        ASSERT_TRUE(s && *s);
        // A stateless reset is only ever an answer, so the dialler has to send something first.
        // 300 bytes also make a packet large enough for a reset smaller than itself.
        ASSERT_TRUE(p.ea().write(pair->out, **s, pattern(300, 1)));
        // The wait is longer than both rows' limits, so an end that comes late is still checked
        // for its kind and then fails on the time bound.
        ASSERT_TRUE(p.net.run_until([&] { return p.ea().error(pair->out).has_value(); }, 20s));
        EXPECT_EQ(p.ea().error(pair->out)->kind, c.kind);
        EXPECT_LT(p.net.now() - lost, nanos(c.within));
        if (!c.new_keys) {
            EXPECT_EQ(NetError::connection_lost(*p.ea().error(pair->out)).message(),
                      "Verbindung beendet: von der Gegenstelle zurückgesetzt");
        }
    }
}

TEST(EngineLifetime, DialIntoSilenceEndsWithTheHandshakeLimit) {
    // transport_with makes the 500 ms the handshake limit too, which is the one this dial runs
    // into.
    SimPeers p(5, transport_with(500ms, 150ms));
    auto out =
        p.ea().connect(Address::v4({10, 0, 0, 9}, 4433), device_client_tls(p.a_key, p.b_key.public_key()),
                       KESTAVON_SERVER_NAME, p.net.now());
    ASSERT_TRUE(out);
    const auto start = p.net.now();
    ASSERT_TRUE(p.net.run_until([&] { return p.ea().error(*out).has_value(); }, 5s));
    EXPECT_EQ(p.ea().error(*out)->kind, ConnectionError::Kind::TimedOut);
    // Equality can be exact because the clock stands still during connect and then steps to the
    // timer.
    EXPECT_EQ(p.net.now() - start, nanos(500ms));
}

TEST(EngineLifetime, ClosingTheEndpointClosesEveryConnectionAndRefusesDials) {
    SimPeers p(6);
    auto first = p.connect();
    // A second connection between the same hosts shows that close_all reaches more than one.
    auto second = p.connect();
    ASSERT_TRUE(first && second);
    p.eb().close_all(0, "shutdown", p.net.now());
    ASSERT_TRUE(p.net.run_until([&] { return p.eb().connection_count() == 0; }, 5s));
    for (ConnId out : {first->out, second->out}) {
        ASSERT_TRUE(p.ea().error(out));
        EXPECT_EQ(p.ea().error(out)->reason, "shutdown");
    }
    // The dial now goes from b to a, so the keys swap places; the refusal comes back from connect
    // itself, with no connection to wait for.
    auto refused = p.eb().connect(p.a.address, device_client_tls(p.b_key, p.a_key.public_key()),
                                  KESTAVON_SERVER_NAME, p.net.now());
    ASSERT_FALSE(refused);
    EXPECT_EQ(NetError::connect(refused.error()).message(),
              "Verbindungsaufbau fehlgeschlagen: Endpunkt wird beendet");
    // A new attempt towards the closed endpoint is not taken on.
    const auto late = p.finish_dial(p.dial(), 1s);
    // An accepted id of 0 means that b offered nothing to accept.
    EXPECT_EQ(late.in, 0u);
}

TEST(EngineLifetime, DroppingEndsEveryConnectionAtOnceWithoutAWord) {
    SimPeers p(7);
    auto pair = p.connect();
    ASSERT_TRUE(pair);
    p.eb().drop_all();
    // Sending happens in write, so the empty outbox proves silence only after this call.
    p.eb().write(p.net.now());
    EXPECT_TRUE(p.eb().outbox().empty());
    EXPECT_EQ(p.eb().connection_count(), 0u);
    // The reason stays readable although the engine no longer counts the connection.
    EXPECT_EQ(p.eb().error(pair->in)->kind, ConnectionError::Kind::LocallyClosed);
}

TEST(EngineLifetime, ReadingsTellTheRoundTripOfThePath) {
    SimPeers p(8);
    // Set before the connect, because min_rtt keeps the smallest sample: a handshake over the
    // faster default path would leave its value there. 25 ms each way gives 50 ms, and the bound
    // below leaves 2 ms for delays at the ends.
    p.net.network().set_default(PathShape{25ms});
    auto pair = p.connect();
    ASSERT_TRUE(pair);
    auto s = p.ea().open_stream(pair->out, false);
    ASSERT_TRUE(p.ea().write(pair->out, **s, pattern(200'000, 2)));
    p.net.run_for(2s);
    const auto r = p.ea().readings(pair->out);
    EXPECT_GE(r.min_rtt, 50ms);
    EXPECT_LT(r.min_rtt, 52ms);
    // 200,000 bytes fit into 100 packets only at 2,000 bytes each, so smaller packets must number
    // more.
    EXPECT_GT(r.packets_sent, 100u);
    EXPECT_EQ(r.packets_lost, 0u);
    // Counts the stream's payload exactly, without headers or handshake bytes.
    EXPECT_EQ(r.bytes_acked, 200'000u);
}

}  // namespace
}  // namespace kestavon::net::quic

// What the controller takes from its peer: the budgets on a made-up clock,
// then the controller loop against a scripted controlled device that sends
// what an honest one sends, and one that floods.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "session/peer_inflow.h"
#include "session/tests/controller_fixture.h"

namespace kestavon::session {
namespace {

using namespace testing;
using testsupport::run;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0{};

Clock::time_point at_ms(std::int64_t ms) {
    return t0 + std::chrono::milliseconds(ms);
}

TEST(RateBudget, AdmitsTheBurstThenTheRate) {
    struct Take {
        std::int64_t at_ms;
        std::uint64_t units;
        bool admitted;
    };
    struct Case {
        const char* name;
        std::uint64_t per_second, burst;
        std::vector<Take> takes;
    };
    const std::vector<Case> cases = {
        {"burst of 3 at once, the 4th refused",
         10,
         3,
         {{0, 1, true}, {0, 1, true}, {0, 1, true}, {0, 1, false}}},
        {"one unit back after 1/rate",
         10,
         3,
         {{0, 3, true}, {99, 1, false}, {100, 1, true}, {100, 1, false}, {200, 1, true}}},
        {"idle time fills no more than the burst",
         10,
         3,
         {{0, 1, true}, {10'000, 3, true}, {10'000, 1, false}}},
        {"more than the burst never fits", 10, 3, {{0, 4, false}, {0, 3, true}}},
        {"a refusal takes nothing",
         1000,
         1000,
         {{0, 900, true}, {0, 200, false}, {0, 100, true}, {0, 1, false}}},
        {"bytes: 64 KiB a second, 128 KiB at once",
         64 * 1024,
         128 * 1024,
         {{0, 65'536, true}, {0, 65'536, true}, {0, 1, false}, {500, 32'768, true}, {500, 1, false}}},
        {"rate 0 admits nothing", 0, 10, {{0, 1, false}, {60'000, 1, false}}},
    };
    for (const auto& c : cases) {
        RateBudget b(c.per_second, c.burst);
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            const auto& t = c.takes[i];
            EXPECT_EQ(b.take(at_ms(t.at_ms), t.units), t.admitted) << c.name << ", take " << i;
        }
    }
}

event::Stats stats_named(std::string encoder) {
    event::Stats s;
    s.encoder = std::move(encoder);
    return s;
}

TEST(PeerInflow, StatsAtMostOncePerIntervalAndTheNewestWins) {
    Timings t;
    t.stats_interval = 1000ms;
    PeerInflow in(t);
    EXPECT_EQ(in.offer_stats(at_ms(0), stats_named("a")), stats_named("a"));
    EXPECT_FALSE(in.stats_due());
    EXPECT_FALSE(in.offer_stats(at_ms(100), stats_named("b")));
    EXPECT_FALSE(in.offer_stats(at_ms(600), stats_named("c")));
    EXPECT_EQ(in.stats_due(), at_ms(1000));
    EXPECT_FALSE(in.take_due_stats(at_ms(999)));
    EXPECT_EQ(in.take_due_stats(at_ms(1000)), stats_named("c"));  // b was replaced, never queued
    EXPECT_FALSE(in.take_due_stats(at_ms(5000)));
    EXPECT_FALSE(in.stats_due());
    // Counted from the record that went out last.
    EXPECT_FALSE(in.offer_stats(at_ms(1500), stats_named("d")));
    // One that may go out at once goes, and the kept older one with it is gone.
    EXPECT_EQ(in.offer_stats(at_ms(2000), stats_named("e")), stats_named("e"));
    EXPECT_FALSE(in.stats_due());
    EXPECT_FALSE(in.take_due_stats(at_ms(9000)));
}

TEST(PeerInflow, ACallSignalMustFitBothBudgets) {
    Timings t;
    t.call_signals_per_second = 10;
    t.call_signal_burst = 3;
    t.call_signal_bytes_per_second = 1000;
    t.call_signal_byte_burst = 1000;
    PeerInflow in(t);
    EXPECT_TRUE(in.admit_call_signal(at_ms(0), 600));
    EXPECT_FALSE(in.admit_call_signal(at_ms(0), 600));  // the bytes do not fit ...
    EXPECT_TRUE(in.admit_call_signal(at_ms(0), 100));   // ... and cost no count
    EXPECT_TRUE(in.admit_call_signal(at_ms(0), 100));
    EXPECT_FALSE(in.admit_call_signal(at_ms(0), 1));    // the count does not fit ...
    EXPECT_TRUE(in.admit_call_signal(at_ms(100), 50));  // ... and cost no bytes
}

Timings flood_timings() {
    Timings t = quick_timings();
    t.ping_interval = 10s;
    return t;
}

asio::awaitable<Opening> active(Timings timings, std::size_t event_capacity) {
    auto o = co_await open_against(peer_config(approval_script()), std::nullopt, timings, event_capacity);
    if (!o.result.ok()) throw std::runtime_error(o.result.error().message());
    (void)co_await o.link.peer->script_done();
    queued_events(o.events);
    co_return o;
}

protocol::ControlMessage stats_message(const std::string& encoder) {
    protocol::ControlMessage m;
    m.mutable_stats()->set_encoder(encoder);
    m.mutable_stats()->set_fps_encode(30);
    return m;
}

protocol::ControlMessage ice(std::size_t candidate_bytes) {
    protocol::ControlMessage m;
    auto* c = m.mutable_call_signal()->mutable_ice();
    c->set_candidate(std::string(candidate_bytes, 'c'));
    c->set_sdp_mid("0");
    return m;
}

protocol::ControlMessage ring() {
    protocol::ControlMessage m;
    m.mutable_call_signal()->set_ring(true);
    return m;
}

// Every event until Closed (included), or until none came for `quiet`.
asio::awaitable<std::vector<nlohmann::json>> events_until_closed(rt::Receiver<SessionEvent>& events,
                                                                 std::chrono::milliseconds quiet) {
    std::vector<nlohmann::json> out;
    for (;;) {
        const std::string e = co_await next_event(events, quiet);
        if (e.empty()) co_return out;
        out.push_back(nlohmann::json::parse(e));
        if (out.back().at("kind") == "closed") co_return out;
    }
}

// A burst of Stats from the peer: the first is reported at once, the newest
// once the interval has passed since, and none of those between.
TEST(ControllerInflow, StatsBurstsAreCoalescedToTheNewest) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        Timings t = flood_timings();
        t.stats_interval = 300ms;
        auto o = co_await active(t, 64);
        for (int i = 1; i <= 20; ++i)
            CO_ASSERT_TRUE((co_await o.link.peer->send(stats_message("e" + std::to_string(i)))).ok());
        const auto first = nlohmann::json::parse(co_await next_event(o.events, 5s));
        EXPECT_EQ(first.at("encoder"), "e1");
        const auto second = nlohmann::json::parse(co_await next_event(o.events, 5s));
        EXPECT_EQ(second.at("encoder"), "e20");
        // Nothing was queued behind them: only the Closed of the peer's Bye follows.
        CO_ASSERT_TRUE((co_await o.link.peer->send(bye(0, ""))).ok());
        EXPECT_EQ(co_await next_event(o.events, 5s),
                  R"({"kind":"closed","reason":"peer_request","detail":""})");
        co_await end_session(o);
    });
}

// An honest call's signalling (an offer or answer of the largest size, a few
// dozen candidates, Stats and Pongs) passes whole with the real budgets; a
// peer that sends signals past them has the rest dropped, and the session
// goes on.
TEST(ControllerInflow, CallSignalsPastTheirBudgetsAreDroppedAndAnHonestCallPasses) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active(flood_timings(), 128);
        auto& peer = *o.link.peer;
        protocol::ControlMessage answer;
        answer.mutable_call_signal()->set_answer(std::string(65'536, 'a'));
        CO_ASSERT_TRUE((co_await peer.send(ring())).ok());
        CO_ASSERT_TRUE((co_await peer.send(answer)).ok());
        for (int i = 0; i < 40; ++i) CO_ASSERT_TRUE((co_await peer.send(ice(200))).ok());
        CO_ASSERT_TRUE((co_await peer.send(stats_message("s"))).ok());
        CO_ASSERT_TRUE((co_await peer.send(bye(0, ""))).ok());
        const auto events = co_await events_until_closed(o.events, 5s);
        std::size_t signals = 0;
        for (const auto& e : events) signals += e.at("kind") == "call_signal";
        EXPECT_EQ(signals, 42u);
        CO_ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().at("reason"), "peer_request");
        co_await end_session(o);
    });
    run(runtime, [&]() -> asio::awaitable<void> {
        Timings t = flood_timings();
        t.call_signals_per_second = 1;
        t.call_signal_burst = 5;
        t.call_signal_bytes_per_second = 64 * 1024;
        t.call_signal_byte_burst = 128 * 1024;
        auto o = co_await active(t, 128);
        auto& peer = *o.link.peer;
        const auto start = Clock::now();
        // Candidates of 60 kB: two fit the bytes at once, then one a second.
        for (int i = 0; i < 10; ++i) CO_ASSERT_TRUE((co_await peer.send(ice(60'000))).ok());
        // Rings: the count's burst has room for the three left.
        for (int i = 0; i < 20; ++i) CO_ASSERT_TRUE((co_await peer.send(ring())).ok());
        CO_ASSERT_TRUE((co_await peer.send(stats_message("after the flood"))).ok());
        std::size_t candidates = 0, rings = 0;
        bool stats = false;
        while (!stats) {
            const std::string e = co_await next_event(o.events, 5s);
            CO_ASSERT_FALSE(e.empty());
            const auto j = nlohmann::json::parse(e);
            CO_ASSERT_TRUE(j.at("kind") != "closed");
            if (j.at("kind") == "stats") stats = true;
            if (j.at("kind") == "call_signal") {
                (j.at("signal").at("type") == "ice" ? candidates : rings) += 1;
            }
        }
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        const auto more = static_cast<std::size_t>(seconds) + 1;  // what the rates let in meanwhile
        EXPECT_GE(candidates, 2u);
        EXPECT_LE(candidates, 2u + more);
        EXPECT_GE(candidates + rings, 5u);
        EXPECT_LE(candidates + rings, 5u + more);
        co_await end_session(o);
    });
}

// A peer past the message budget ends the session with its own error, while
// one that sends the whole burst at once and then keeps to the rate does not.
TEST(ControllerInflow, APeerPastTheMessageRateEndsTheSession) {
    rt::Runtime runtime({4, 1});
    Timings t = flood_timings();
    t.peer_messages_per_second = 50;
    t.peer_message_burst = 100;
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active(t, 128);
        protocol::ControlMessage pong;
        pong.mutable_pong()->set_seq(1);
        for (int i = 0; i < 90; ++i) CO_ASSERT_TRUE((co_await o.link.peer->send(pong)).ok());
        CO_ASSERT_TRUE((co_await o.link.peer->send(stats_message("still here"))).ok());
        const auto s = nlohmann::json::parse(co_await next_event(o.events, 5s));
        EXPECT_EQ(s.at("encoder"), "still here");
        CO_ASSERT_TRUE((co_await o.link.peer->send(bye(0, ""))).ok());
        EXPECT_EQ(co_await next_event(o.events, 5s),
                  R"({"kind":"closed","reason":"peer_request","detail":""})");
        co_await end_session(o);
    });
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active(t, 128);
        protocol::ControlMessage pong;
        pong.mutable_pong()->set_seq(1);
        // Written until the session has ended and its connection is gone.
        for (int i = 0; i < 1000; ++i)
            if (!(co_await o.link.peer->send(pong)).ok()) break;
        const auto events = co_await events_until_closed(o.events, 5s);
        CO_ASSERT_FALSE(events.empty());
        EXPECT_EQ(
            events.back().dump(),
            R"x({"detail":"Protokollfehler: Gegenstelle sendet zu viele Steuernachrichten (mehr als 50 je Sekunde)","kind":"closed","reason":"error"})x");
        const auto why = co_await o.link.peer->connection_closed();
        EXPECT_EQ(why.reason, "session end");
        co_await end_session(o);
    });
}

}  // namespace
}  // namespace kestavon::session

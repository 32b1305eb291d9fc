/*
 * Drives a running controller session against a scripted peer over real loopback QUIC and checks
 * what the loop sends, which events it reports and how it ends. A test opens through
 * active_session, which discards the traffic of the opening, then acts on one side (a command or
 * stop through the handle, a message from the peer) and reads the effect on the other. Both queues
 * are consumed in order, so an extra or missing entry shifts the comparisons after it. The two
 * tick tests put the loop on a virtual clock. Each test finishes with end_session before its
 * runtime goes away.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "protocol/decode.h"
#include "runtime/virtual_clock.h"
#include "session/controller_loop.h"
#include "session/tests/controller_fixture.h"
#include "support/general/virtual_time.h"

namespace kestavon::session {
namespace {

using namespace testing;
using testsupport::run;
using Clock = std::chrono::steady_clock;

// Only the ping interval differs from the shared timings. Tests that are not about Pings pass 10
// s, which leaves the first Ping, sent at once, as the one they are likely to meet.
Timings loop_timings(std::chrono::milliseconds ping) {
    Timings t = quick_timings();
    t.ping_interval = ping;
    return t;
}

// An approved session whose peer keeps reading (or not) after the opening.
asio::awaitable<Opening> active_session(Timings timings, std::size_t event_capacity, bool peer_reads) {
    auto config = peer_config(approval_script());
    config.read_after_script = peer_reads;
    auto o = co_await open_against(std::move(config), std::nullopt, timings, event_capacity);
    // A refused opening throws here, because the tests dereference o.result without checking it
    // again.
    if (!o.result.ok()) throw std::runtime_error(o.result.error().message());
    (void)co_await o.link.peer->script_done();
    // The opening's own messages (Hello, AuthProof) and events.
    for (int i = 0; i < 2; ++i) (void)co_await o.link.peer->next_message(1s);
    // Takes what is queued without waiting, so the first event a test reads afterwards comes from
    // its own action.
    queued_events(o.events);
    co_return o;
}

// The peer's next message that is not a Ping.
asio::awaitable<std::optional<protocol::ControlMessage>> next_non_ping(ScriptedControlledPeer& peer) {
    for (;;) {
        // The 5 s restart with each message. The search ends when one wait comes back empty, not
        // after 5 s in total, so Pings arriving faster than that would keep it going.
        auto r = co_await peer.next_message(5s);
        if (!r) co_return std::nullopt;
        if (!r->message.has_ping()) co_return std::move(r->message);
    }
}

// Messages that are not Pings are taken from the queue and dropped on the way, so a test cannot
// look for them afterwards with next_non_ping.
asio::awaitable<std::optional<ReceivedControl>> next_ping(ScriptedControlledPeer& peer) {
    for (;;) {
        auto r = co_await peer.next_message(5s);
        // One return serves both outcomes: the Ping, or the empty result of a wait that brought
        // nothing. Callers have to check has_value before reading it.
        if (!r || r->message.has_ping()) co_return r;
    }
}

// The loop keeps its ticks on a virtual clock that moves only when the test
// moves it, so each Ping's moment is exact however slowly the machine runs
// the real connection beneath.
Timings virtual_loop_timings(rt::VirtualClock& clock, std::chrono::milliseconds ping) {
    Timings t = loop_timings(ping);
    // The timings hold only a pointer. The clock has to outlive the session, which is why the
    // tests declare it outside the coroutine they run.
    t.clock = &clock;
    return t;
}

// Ping n is due at start + (n - 1) * 150 ms: the first at 0, then 150, 300 and 450 ms.
TEST(ControllerLoop, FirstPingAtOnceThenEveryInterval) {
    constexpr auto kInterval = 150ms;
    rt::Runtime runtime({4, 1});
    rt::VirtualClock clock;
    run(runtime, [&]() -> asio::awaitable<void> {
        // Taken before the opening, yet equal to the loop's own start, because the virtual clock
        // stands still while the real connection is set up.
        const auto start = clock.now();
        auto o = co_await active_session(virtual_loop_timings(clock, kInterval), 32, true);
        auto& peer = *o.link.peer;
        for (std::uint64_t seq = 1; seq <= 4; ++seq) {
            if (seq > 1) {
                // The tick waits for its moment on the grid from the start,
                // and a moment before it wakes nothing.
                const auto due = start + (seq - 1) * kInterval;
                // The loop must already be asleep on this moment before the clock moves. Otherwise
                // the step to just before it could wake nothing merely because nobody was waiting.
                // For the second Ping the clock then goes to 149 ms and on to 150 ms.
                co_await testsupport::sleeper_at(clock, due);
                EXPECT_EQ(clock.advance_to(due - 1ms), 0u) << "ping " << seq << " woke early";
                // Shows that the loop is still asleep after the early step, so the Ping read below
                // is caused by the next advance.
                CO_ASSERT_TRUE(clock.sleeps_until(due));
                clock.advance_to(due);
            }
            auto p = co_await next_ping(peer);
            CO_ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->message.ping().seq(), seq);
            EXPECT_FALSE(p->message.ping().has_sent_at());
        }
        co_await end_session(o);
    });
    // The clock is declared after the runtime and therefore destroyed before it. Sleepers still
    // registered are let go first, once run has returned.
    clock.abandon_sleepers();
}

// A loop held up past several ticks (here the clock jumps over four while a
// slow event consumer also holds it up) sends the missed Pings one after the
// other without waiting, with consecutive numbers, and keeps its later ticks
// on the grid from the start.
TEST(ControllerLoop, MissedTicksBurstAfterAStall) {
    constexpr auto kInterval = 150ms;
    rt::Runtime runtime({4, 1});
    rt::VirtualClock clock;
    run(runtime, [&]() -> asio::awaitable<void> {
        // Also the capacity of the event channel, so the number of rings below that blocks the
        // loop follows from it: four fit, the fifth does not.
        constexpr std::size_t kRoom = 4;
        const auto start = clock.now();
        auto o = co_await active_session(virtual_loop_timings(clock, kInterval), kRoom, true);
        auto& peer = *o.link.peer;
        // Reading the first Ping before anything else proves that the loop is running and has used
        // up its tick at 0 ms.
        auto first = co_await next_ping(peer);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->message.ping().seq(), 1u);
        protocol::ControlMessage ring;
        ring.mutable_call_signal()->set_ring(true);
        // Nobody takes the events: the last ring finds the channel full and
        // the loop waits there.
        for (std::size_t i = 0; i <= kRoom; ++i) CO_ASSERT_TRUE((co_await peer.send(ring)).ok());
        // Moves the clock to 675 ms. The ticks at 150, 300, 450 and 600 ms are then overdue (Pings
        // 2 to 5), while the one at 750 ms is still half an interval away.
        clock.advance_to(start + 4 * kInterval + kInterval / 2);
        // Counts call signals only, since other events may lie between them. Five have to come
        // out, one more than the channel holds, so the loop must have got past its blocked send.
        std::size_t events = 0;
        while (events <= kRoom) {
            const auto e = co_await next_event(o.events, 5s);
            CO_ASSERT_FALSE(e.empty());
            events += e.find("call_signal") != std::string::npos;
        }
        // The clock stands still from here on: the missed ticks need no time.
        for (std::uint64_t seq = 2; seq <= 5; ++seq) {
            auto p = co_await next_ping(peer);
            CO_ASSERT_TRUE(p.has_value());
            EXPECT_EQ(p->message.ping().seq(), seq);
        }
        // Moves the clock by the remaining 75 ms, from 675 to 750 ms. Had the loop counted a fresh
        // interval from its catching up, the sixth Ping would be due at 825 ms and would not
        // arrive here.
        co_await testsupport::expire(clock, start + 5 * kInterval - clock.now());
        auto sixth = co_await next_ping(peer);
        CO_ASSERT_TRUE(sixth.has_value());
        EXPECT_EQ(sixth->message.ping().seq(), 6u);
        co_await end_session(o);
    });
    clock.abandon_sleepers();
}

// Sends the whole table first and reads the results afterwards, so the order of the messages is
// checked along with the translation of each command.
TEST(ControllerLoop, EachCommandBecomesItsControlMessage) {
    protocol::InputEvent move;
    move.mutable_mouse_move()->set_x(0.5f);
    move.mutable_mouse_move()->set_y(0.25f);
    protocol::InputEvent key;
    key.mutable_key()->set_hid_usage(0x04);
    key.mutable_key()->set_pressed(true);

    auto expect = [](auto fill) {
        protocol::ControlMessage m;
        fill(m);
        return m;
    };
    const std::vector<std::pair<SessionCommand, protocol::ControlMessage>> cases = {
        {command::Input{move}, expect([&](auto& m) { *m.mutable_input_event() = move; })},
        {command::Input{key}, expect([&](auto& m) { *m.mutable_input_event() = key; })},
        {command::SelectMonitor{2}, expect([](auto& m) { m.mutable_select_monitor()->set_index(2); })},
        {command::RequestKeyframe{}, expect([](auto& m) {
             m.mutable_request_action()->set_action(protocol::ACTION_KIND_REQUEST_KEYFRAME);
         })},
        {command::SetQuality{false, 8000, 30}, expect([](auto& m) {
             // The command gives paused, kbps and fps in that order, so 8000 belongs in max_kbps
             // and 30 in max_fps. An unpaused request is expected without setting the paused
             // field.
             auto* q = m.mutable_set_quality();
             q->set_profile(1);
             q->set_max_fps(30);
             q->set_max_kbps(8000);
         })},
        {command::SetQuality{true, 0, 0}, expect([](auto& m) {
             // A pause carries the same profile but no limits: the zeros of the command are not
             // expected as fields of their own.
             m.mutable_set_quality()->set_profile(1);
             m.mutable_set_quality()->set_paused(true);
         })},
        {command::Call{call::Ring{}}, expect([](auto& m) { m.mutable_call_signal()->set_ring(true); })},
        {command::Call{call::Offer{"v=0"}},
         expect([](auto& m) { m.mutable_call_signal()->set_offer("v=0"); })},
        {command::Call{call::Answer{"v=1"}},
         expect([](auto& m) { m.mutable_call_signal()->set_answer("v=1"); })},
        {command::Call{call::Ice{"candidate:1", "0", 1}}, expect([](auto& m) {
             auto* ice = m.mutable_call_signal()->mutable_ice();
             ice->set_candidate("candidate:1");
             ice->set_sdp_mid("0");
             ice->set_sdp_mline_index(1);
         })},
        {command::Call{call::Hangup{}}, expect([](auto& m) { m.mutable_call_signal()->set_hangup(true); })},
        // No size limit on what this end sends: the controlled side checks.
        {command::Call{call::Offer{std::string(70'000, 's')}},
         expect([](auto& m) { m.mutable_call_signal()->set_offer(std::string(70'000, 's')); })},
    };
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active_session(loop_timings(10s), 32, true);
        for (const auto& c : cases) {
            // The table is const and is read again below, so each command is copied before being
            // moved into the channel.
            SessionCommand cmd = c.first;
            CO_ASSERT_TRUE((co_await o.result->commands.send(std::move(cmd))).ok());
        }
        for (const auto& c : cases) {
            auto got = co_await next_non_ping(*o.link.peer);
            CO_ASSERT_TRUE(got.has_value());
            // Comparing the encoded bytes also catches a field that was set without being
            // expected. The failure text is cut to 80 characters because one of the offers is
            // 70,000 long.
            EXPECT_EQ(protocol::encode(*got), protocol::encode(c.second))
                << c.second.ShortDebugString().substr(0, 80);
        }
        co_await end_session(o);
    });
}

// One way for a session to end, and what must be seen of it in the closed event, at the peer and
// on the handle.
struct EndCase {
    const char* name;
    // What the peer (or the test through the handle) does to the running session.
    std::function<asio::awaitable<void>(ScriptedControlledPeer&, ControllerHandle&)> act;
    std::string reason;
    std::string detail_prefix;  // the detail starts with this ("" = the detail is empty)
    // True in the cases where this end leaves of its own accord: by Disconnect, by dropping the
    // command sender or by the stop.
    bool peer_gets_bye = false;
    // False when the action has moved the command sender out of the handle, which leaves nothing
    // there to ask whether the channel is closed.
    bool handle_keeps_commands = true;
};

// Every case gets a fresh session. A Bye or a finished stream counts as the peer's request, an
// Error as a failed authorisation, a local end as a local request, and a broken connection or
// frame as a lost network.
TEST(ControllerLoop, HowSessionsEnd) {
    // The inner lambda is a coroutine, and its captures live in the closure, not in the
    // coroutine's frame. The closure must therefore outlive the await, which holds because the
    // case table keeps it.
    auto send = [](protocol::ControlMessage m) {
        return [m](ScriptedControlledPeer& p, ControllerHandle&) -> asio::awaitable<void> {
            (void)co_await p.send(m);
        };
    };
    // Sends bytes as they are, for frames that no valid message would produce. The first four are
    // the length, lowest byte first: ff ff ff 7f reads as 2147483647 and is refused although no
    // body follows.
    auto raw = [](std::vector<std::uint8_t> bytes) {
        return [bytes](ScriptedControlledPeer& p, ControllerHandle&) -> asio::awaitable<void> {
            (void)co_await p.send_raw(bytes);
        };
    };
    protocol::ControlMessage error12;
    error12.mutable_error()->set_code(protocol::ERROR_CODE_REJECTED_BY_USER);
    error12.mutable_error()->set_detail("x");
    protocol::ControlMessage error99;
    // No named code stands behind 99. The session must still end with the peer's detail and show
    // the code as Unspecified.
    error99.mutable_error()->set_code(static_cast<protocol::ErrorCode>(99));
    error99.mutable_error()->set_detail("y");
    const std::vector<EndCase> cases = {
        {"peer's Bye", send(bye(12, "ignored")), "peer_request", ""},
        {"peer finishes its stream",
         [](ScriptedControlledPeer& p, ControllerHandle&) -> asio::awaitable<void> {
             p.finish_stream();
             co_return;
         },
         "peer_request", ""},
        {"peer's Error", send(error12), "auth_failed", "Zugriff abgelehnt (RejectedByUser): x"},
        {"peer's Error with an unknown code", send(error99), "auth_failed",
         "Zugriff abgelehnt (Unspecified): y"},
        {"Disconnect",
         [](ScriptedControlledPeer&, ControllerHandle& h) -> asio::awaitable<void> {
             SessionCommand d = command::Disconnect{};
             (void)co_await h.commands.send(std::move(d));
         },
         "local_request", "", true},
        {"every command sender gone",
         [](ScriptedControlledPeer&, ControllerHandle& h) -> asio::awaitable<void> {
             { auto gone = std::move(h.commands); }
             // The sender is already destroyed at the end of the block above. The co_return is
             // what makes this lambda a coroutine, as nothing in it is awaited.
             co_return;
         },
         "local_request", "", true, false},
        {"out-of-band stop",
         [](ScriptedControlledPeer&, ControllerHandle& h) -> asio::awaitable<void> {
             h.stop.request();
             co_return;
         },
         "local_request", "", true},
        {"peer closes the connection",
         [](ScriptedControlledPeer& p, ControllerHandle&) -> asio::awaitable<void> {
             p.close_connection("weg");
             co_return;
         },
         "network_lost", "Netzwerk: Stream-Fehler: "},
        {"frame announcing more than the limit", raw({0xff, 0xff, 0xff, 0x7f}), "network_lost",
         "Netzwerk: Rahmen zu groß: 2147483647 Byte (Maximum 1048576)"},
        {"frame that does not decode", raw({0x02, 0x00, 0x00, 0x00, 0x0e, 0x00}), "network_lost",
         "Netzwerk: Nachricht ungültig: "},
    };
    rt::Runtime runtime({4, 1});
    for (const auto& c : cases) {
        run(runtime, [&]() -> asio::awaitable<void> {
            auto o = co_await active_session(loop_timings(10s), 32, true);
            auto& peer = *o.link.peer;
            co_await c.act(peer, *o.result);
            const std::string closed = co_await next_event(o.events, 5s);
            // Parsing without exceptions turns the empty text of a timed-out wait into a discarded
            // value, which the next check reports as a plain failure.
            const auto parsed = nlohmann::json::parse(closed, nullptr, false);
            CO_ASSERT_FALSE(parsed.is_discarded());
            EXPECT_EQ(parsed.value("kind", ""), "closed") << c.name << ": " << closed;
            EXPECT_EQ(parsed.value("reason", ""), c.reason) << c.name << ": " << closed;
            // The fallback "?" makes a missing detail fail, where an empty one would pass the
            // cases that expect no detail.
            const std::string detail = parsed.value("detail", "?");
            // An empty prefix would match any text, so those cases compare for equality. The
            // others test for a prefix with rfind at position 0, because the wording after it may
            // vary.
            if (std::string(c.detail_prefix).empty())
                EXPECT_EQ(detail, "") << c.name;
            else
                EXPECT_EQ(detail.rfind(c.detail_prefix, 0), 0u) << c.name << ": " << detail;
            // Closed is the last event; the connection is closed "session end".
            EXPECT_EQ(co_await next_event(o.events, 3s), "") << c.name;
            const auto why = co_await peer.connection_closed();
            // The reason is left unchecked for a lost network: in one of those cases the peer
            // closed the connection itself, with a reason of its own.
            if (c.reason != "network_lost") {
                EXPECT_EQ(why.reason, "session end") << c.name;
            }
            // Looked at only after the connection has closed. A Bye from this end must carry
            // reason 0 and no detail, however the local end came about.
            bool bye_seen = false;
            for (const auto& r : peer.received())
                if (r.message.has_bye()) {
                    bye_seen = true;
                    EXPECT_EQ(r.message.bye().reason(), 0);
                    EXPECT_EQ(r.message.bye().detail(), "");
                }
            EXPECT_EQ(bye_seen, c.peer_gets_bye) << c.name;
            // The command channel is closed once the session has ended.
            if (c.handle_keeps_commands) {
                EXPECT_TRUE(o.result->commands.is_closed()) << c.name;
            }
            co_await end_session(o);
        });
    }
}

// Statistics take the controller's own round trip; call signals pass the size
// check; Pings from the peer are not answered; the rest is ignored.
TEST(ControllerLoop, ReportsStatisticsAndCallSignalsInOrder) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active_session(loop_timings(10s), 64, true);
        auto& peer = *o.link.peer;
        // Everything is sent before the first event is read. Six events are expected: statistics,
        // offer, ring, ice, hangup and closed. Anything reported beyond these would show up in the
        // place of the next one.
        std::vector<protocol::ControlMessage> from_peer;
        auto add = [&](auto fill) {
            protocol::ControlMessage m;
            fill(m);
            from_peer.push_back(std::move(m));
        };
        add([](auto& m) {
            auto* s = m.mutable_stats();
            // A figure far above what loopback should need, so that a smaller value in the event
            // shows it was measured at this end.
            s->set_rtt_ms(999);
            s->set_loss_percent(0.5f);
            s->set_bitrate_kbps(4500);
            // Capture and encode rates differ on purpose: the event must show 29.5, the encode
            // rate.
            s->set_fps_capture(60);
            s->set_fps_encode(29.5f);
            s->set_encode_ms(7);
            s->set_encoder("openh264");
            s->set_path(protocol::PATH_KIND_RELAY);
        });
        add([](auto& m) { m.mutable_ping()->set_seq(5); });
        add([](auto& m) { m.mutable_pong()->set_seq(5); });
        add([](auto& m) { m.mutable_clipboard_text()->set_text("t"); });
        add([](auto& m) { m.mutable_request_action()->set_action(protocol::ACTION_KIND_LOCK); });
        add([](auto& m) { m.mutable_hello(); });
        add([](auto& m) { m.mutable_set_quality()->set_paused(true); });
        add([](auto&) {});  // no body
        // The longest offer that passes. The next one is a single byte longer and must vanish
        // without an event and without ending the session.
        add([](auto& m) { m.mutable_call_signal()->set_offer(std::string(65'536, 'o')); });
        add([](auto& m) { m.mutable_call_signal()->set_offer(std::string(65'537, 'o')); });
        add([](auto& m) {
            auto* ice = m.mutable_call_signal()->mutable_ice();
            ice->set_candidate("c");
            // The candidate itself is short; the 257 characters here are what gets the signal
            // dropped.
            ice->set_sdp_mid(std::string(257, 'm'));
        });
        // False still counts as a ring, because the kind of signal set decides and not its value.
        // The hangup further down works the same way.
        add([](auto& m) { m.mutable_call_signal()->set_ring(false); });
        add([](auto& m) { m.mutable_call_signal(); });  // no signal
        add([](auto& m) {
            auto* ice = m.mutable_call_signal()->mutable_ice();
            ice->set_candidate("candidate:2");
            ice->set_sdp_mid("a");
            ice->set_sdp_mline_index(4);
        });
        add([](auto& m) { m.mutable_call_signal()->set_hangup(false); });
        // An empty Bye is enough to end the session. Being last, its closed event also proves that
        // the loop got through all the messages before it.
        add([](auto& m) { m.mutable_bye(); });
        for (const auto& m : from_peer) CO_ASSERT_TRUE((co_await peer.send(m)).ok());

        const std::string stats = co_await next_event(o.events, 5s);
        const auto s = nlohmann::json::parse(stats);
        EXPECT_LT(s.at("rtt_ms").get<std::uint32_t>(), 999u) << "the peer's figure was taken: " << stats;
        // The comparison starts at fps because the round trip in front of it is measured and
        // changes from run to run.
        EXPECT_EQ(stats.substr(stats.find(",\"fps\"")),
                  R"(,"fps":29.5,"kbps":4500,"loss_percent":0.5,"encoder":"openh264"})");
        EXPECT_EQ(
            co_await next_event(o.events, 5s),
            R"({"kind":"call_signal","signal":{"type":"offer","sdp":")" + std::string(65'536, 'o') + "\"}}");
        EXPECT_EQ(co_await next_event(o.events, 5s), R"({"kind":"call_signal","signal":{"type":"ring"}})");
        EXPECT_EQ(
            co_await next_event(o.events, 5s),
            R"({"kind":"call_signal","signal":{"type":"ice","candidate":"candidate:2","sdp_mid":"a","sdp_mline_index":4}})");
        EXPECT_EQ(co_await next_event(o.events, 5s), R"({"kind":"call_signal","signal":{"type":"hangup"}})");
        EXPECT_EQ(co_await next_event(o.events, 5s),
                  R"({"kind":"closed","reason":"peer_request","detail":""})");
        for (const auto& r : peer.received())
            EXPECT_FALSE(r.message.has_pong()) << "a peer's Ping got an answer";
        co_await end_session(o);
    });
}

TEST(ControllerLoop, EndsAndClosesWhenNobodyListensToItsEvents) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active_session(loop_timings(10s), 4, true);
        { auto gone = std::move(o.events); }
        // These reports have no receiver. What is checked is that the connection closes with
        // "session end", not which of the three messages brought the loop to its end.
        protocol::ControlMessage stats;
        stats.mutable_stats()->set_encoder("e");
        CO_ASSERT_TRUE((co_await o.link.peer->send(stats)).ok());
        CO_ASSERT_TRUE((co_await o.link.peer->send(stats)).ok());
        CO_ASSERT_TRUE((co_await o.link.peer->send(bye(0, ""))).ok());
        const auto why = co_await o.link.peer->connection_closed();
        EXPECT_EQ(why.reason, "session end");
        // The receiver was given away above, so there are no events to drain and only the frame
        // channel is waited for.
        co_await end_session(*o.result, nullptr);
    });
}

// The peer no longer reads: writes stall once the transport's windows are
// full, and then the command channel fills. The out-of-band stop still ends
// the session at once.
TEST(ControllerLoop, StopEndsASessionStuckOnAStalledStream) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active_session(loop_timings(10s), 32, false);
        auto& handle = *o.result;
        // 12 MB of offers outgrow the peer's stream window and our send window.
        for (int i = 0; i < 12; ++i) {
            SessionCommand big = command::Call{call::Offer{std::string(1'000'000, 'x')}};
            CO_ASSERT_TRUE((co_await handle.commands.send(std::move(big))).ok());
        }
        bool full = false;
        // Pauses for 5 ms after every 100 attempts, so the 2000 attempts allow about 100 ms of
        // waiting in all for the writes to stall.
        for (int i = 0; i < 2000 && !full; ++i) {
            auto sent = handle.commands.try_send(command::RequestKeyframe{});
            // Only Full ends the search. A channel that had closed instead would leave the flag
            // false and fail the assertion after the loop.
            if (!sent.ok()) full = sent.error() == rt::SendError::Full;
            // The loop's writes fill the real transport's windows meanwhile;
            // nothing of it tells when they are full, so it is given time.
            if (i % 100 == 99) co_await rt::sleep_for(5ms);
        }
        CO_ASSERT_TRUE(full);
        // A stalled write alone is no reason to report anything: the session counts as running
        // until the stop.
        EXPECT_EQ(queued_events(o.events), std::vector<std::string>{});

        handle.stop.request();
        EXPECT_EQ(co_await next_event(o.events, 5s),
                  R"({"kind":"closed","reason":"local_request","detail":""})");
        // The queue was full when the stop came. A later send must be refused as Closed rather
        // than wait for room that nobody will make.
        SessionCommand late = command::RequestKeyframe{};
        auto refused = co_await handle.commands.send(std::move(late));
        CO_ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), rt::SendError::Closed);
        (void)co_await o.link.peer->connection_closed();
        co_await end_session(o);
    });
}

// The peer stopped reading our direction: the Bye cannot be written, and the
// session still ends at the local request.
TEST(ControllerLoop, DisconnectWhenThePeerIsGoneStillEndsAtTheLocalRequest) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto o = co_await active_session(loop_timings(10s), 32, false);
        // Goes further than a peer that merely leaves data unread: this end is told, so its writes
        // can fail instead of waiting for room.
        o.link.peer->stop_reading();
        // The peer's stop travels over the real socket, and nothing at this
        // end tells when it has arrived: it is given time.
        co_await rt::sleep_for(100ms);
        SessionCommand d = command::Disconnect{};
        CO_ASSERT_TRUE((co_await o.result->commands.send(std::move(d))).ok());
        // The failed Bye must not turn the reason into a lost network, nor leave its error in the
        // detail.
        EXPECT_EQ(co_await next_event(o.events, 5s),
                  R"({"kind":"closed","reason":"local_request","detail":""})");
        co_await end_session(o);
    });
}

}  // namespace
}  // namespace kestavon::session

/*
 * Checks the JSON text that pages receive for core events, and the bridge that carries those
 * events from the core's broadcast to the shell. The EventJson tests compare whole strings, so the
 * order of keys and the spelling of numbers count. The EventBridge tests send events through a
 * broadcast, let forward_core_events run as a task and read what the RecordingShell took in. A
 * session event reaches the shell twice, first under its session's own name and then as a core
 * event, and the expected counts rest on that. Destroying the sender is what ends the bridge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "shell/event_bridge.h"
#include "shell/event_json.h"
#include "support/shell/recording_shell.h"

namespace kestavon::desktop {
namespace {

using core::CoreEvent;
namespace ev = core::event;
namespace sev = session::event;

core::event::Session session_event(session::SessionEvent e, std::optional<std::uint64_t> peer_id = 123456789) {
    core::event::Session s;
    s.id = 12;
    s.role = core::SessionRole::Controlled;
    s.peer_name = "Büro \"1\"";
    s.peer_id = peer_id;
    s.event = std::move(e);
    return s;
}

TEST(EventJson, EveryCoreEventWithEveryKeyInOrder) {
    // Values that are absent are written as null and their keys stay, so a page finds the same
    // keys in each event of a type.
    const std::vector<std::pair<CoreEvent, std::string>> cases = {
        {ev::Started{std::nullopt, "aaaa-bbbb"}, R"({"type":"started","device_id":null,"fingerprint":"aaaa-bbbb"})"},
        {ev::Started{123456789, "f"}, R"({"type":"started","device_id":123456789,"fingerprint":"f"})"},
        {ev::Registered{987654321}, R"({"type":"registered","device_id":987654321})"},
        {ev::Rendezvous{false, std::nullopt, std::nullopt},
         R"({"type":"rendezvous","online":false,"reflexive_addr":null,"detail":null})"},
        {ev::Rendezvous{true, "203.0.113.5:40000", std::nullopt},
         R"({"type":"rendezvous","online":true,"reflexive_addr":"203.0.113.5:40000","detail":null})"},
        {ev::Rendezvous{false, std::nullopt, "Zeitüberschreitung"},
         R"({"type":"rendezvous","online":false,"reflexive_addr":null,"detail":"Zeitüberschreitung"})"},
        {ev::Error{core::ui_error("network", "Socket: „x“\n")},
         R"({"type":"error","error":{"code":"network","message":"Socket: „x“\n"}})"},
        {session_event(sev::WaitingApproval{}, std::nullopt),
         R"({"type":"session","id":12,"role":"controlled","peer_name":"Büro \"1\"","peer_id":null,)"
         R"("event":{"kind":"waiting_approval"}})"},
        {session_event(sev::State{session::state::Active{session::ConnectionPath::Lan}}),
         R"({"type":"session","id":12,"role":"controlled","peer_name":"Büro \"1\"","peer_id":123456789,)"
         R"("event":{"kind":"state","state":{"state":"active","path":"lan"}}})"},
    };
    for (const auto& [event, json] : cases) {
        EXPECT_EQ(core_event_json(event), json);
    }
}

TEST(EventJson, SessionEventsInsideTheCoreEvent) {
    // JSON has no form for NaN or infinity, so both become null. The loss of 0.1f has to be
    // written as 0.1: widened to a double first, it would come out as 0.10000000149011612.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::pair<session::SessionEvent, std::string>> cases = {
        {sev::State{session::state::Idle{}}, R"({"kind":"state","state":{"state":"idle"}})"},
        {sev::State{session::state::Punching{}}, R"({"kind":"state","state":{"state":"punching"}})"},
        {sev::State{session::state::Active{session::ConnectionPath::Relay}},
         R"({"kind":"state","state":{"state":"active","path":"relay"}})"},
        {sev::State{session::state::Closed{session::EndReason::NetworkLost}},
         R"({"kind":"state","state":{"state":"closed","reason":"network_lost"}})"},
        {sev::Stats{42, 29.5f, 4500, 0.1f, "openh264"},
         R"({"kind":"stats","rtt_ms":42,"fps":29.5,"kbps":4500,"loss_percent":0.1,"encoder":"openh264"})"},
        {sev::Stats{1, nan, 2, std::numeric_limits<float>::infinity(), ""},
         R"({"kind":"stats","rtt_ms":1,"fps":null,"kbps":2,"loss_percent":null,"encoder":""})"},
        {sev::Closed{session::EndReason::PeerRequest, ""}, R"({"kind":"closed","reason":"peer_request","detail":""})"},
        {sev::CallSignal{session::call::Ring{}}, R"({"kind":"call_signal","signal":{"type":"ring"}})"},
        {sev::CallSignal{session::call::Offer{"v=0"}}, R"({"kind":"call_signal","signal":{"type":"offer","sdp":"v=0"}})"},
        {sev::CallSignal{session::call::Ice{"candidate:1", "", 0}},
         R"({"kind":"call_signal","signal":{"type":"ice","candidate":"candidate:1","sdp_mid":"","sdp_mline_index":0}})"},
        {sev::CallSignal{session::call::Hangup{}}, R"({"kind":"call_signal","signal":{"type":"hangup"}})"},
    };
    for (const auto& [event, json] : cases) {
        const auto whole = core_event_json(session_event(event));
        // Cuts the inner event out of the whole text. The marker is 9 characters long, so the
        // value starts at `at + 9`; its length leaves out the 9 and the closing brace of the outer
        // object, 10 in all. In {"a":1,"event":{"k":2}}, 23 characters long, the marker is at 6,
        // and 7 characters from 15 on are {"k":2}.
        const auto at = whole.find(",\"event\":");
        ASSERT_NE(at, std::string::npos) << whole;
        EXPECT_EQ(whole.substr(at + 9, whole.size() - at - 10), json);
    }
}

TEST(EventJson, AccessRequestAndTheErrorRecord) {
    session::AccessRequest r;
    // 2^53 - 1 = 9007199254740991 is the largest integer that a JavaScript number holds without
    // doubt about its neighbours, so an id of this size still reaches a page unchanged.
    r.request_id = (std::uint64_t{1} << 53) - 1;
    // The name is set but empty and the id is not set at all: the first is written as "", the
    // second as null.
    r.peer.set_name("");
    r.fingerprint = "abcd-efgh";
    r.path = protocol::PATH_KIND_P2P;
    EXPECT_EQ(access_request_json(r),
              R"({"request_id":9007199254740991,"peer_name":"","peer_id":null,"peer_confirmed":false,)"
              R"("fingerprint":"abcd-efgh","path":"p2p"})");
    // mutable_id() creates the id message, and from then on the peer counts as having an id.
    r.peer.mutable_id()->set_value(123456789);
    r.peer.set_name("Laptop");
    // 99 is not a path kind the writer knows; it falls back to "unspecified" instead of failing.
    r.path = 99;
    r.peer_confirmed = true;
    EXPECT_EQ(
        access_request_json(r),
        R"({"request_id":9007199254740991,"peer_name":"Laptop","peer_id":123456789,"peer_confirmed":true,)"
        R"("fingerprint":"abcd-efgh","path":"unspecified"})");
    EXPECT_EQ(ui_error_json(core::ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: ")),
              R"({"code":"identity","message":"Schlüsselspeicher-Zugriff fehlgeschlagen: "})");
    EXPECT_EQ(session_event_name(7), "session://7");
}

TEST(EventBridge, SessionEventFirstThenTheCoreEventLostOnesSkippedAndTheEndWithTheBroadcast) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto shell = std::make_shared<testsupport::RecordingShell>();
    // Held in an optional so that reset() can destroy the sender in the middle of the test, which
    // closes the broadcast.
    std::optional<core::CoreEventSender> events(std::in_place, core::kCoreEventCapacity);
    // Subscribed before the first send, because a receiver gets just what is sent after it exists.
    auto receiver = events->subscribe();
    // More than the broadcast keeps, before the bridge reads anything.
    for (std::uint64_t k = 1; k <= 300; ++k) events->send(ev::Registered{k});
    // The lambda is mutable because the receiver is moved into it and then moved on into the
    // bridge.
    auto bridge = rt::spawn(
        runtime.executor(),
        [shell, r = std::move(receiver)]() mutable { return forward_core_events(shell, std::move(r)); }, "bridge");
    // 300 events were sent and 256 are kept, so 1 to 44 are lost. The bridge goes on with 45, and
    // 45 to 300 are the 256 emits awaited here.
    ASSERT_TRUE(shell->wait_for_emits([](const auto& e) { return e.size() == 256; }, std::chrono::seconds(5)));
    auto emits = shell->emits();
    EXPECT_EQ(emits.front().payload, R"({"type":"registered","device_id":45})") << "the oldest still kept";
    EXPECT_EQ(emits.back().payload, R"({"type":"registered","device_id":300})");

    // The session event makes two emits and the rendezvous one: 256 + 2 + 1 = 259.
    events->send(session_event(sev::Closed{session::EndReason::Timeout, "x"}));
    events->send(ev::Rendezvous{true, std::nullopt, std::nullopt});
    ASSERT_TRUE(shell->wait_for_emits([](const auto& e) { return e.size() == 259; }, std::chrono::seconds(5)));
    emits = shell->emits();
    EXPECT_EQ(emits[256].event, "session://12");
    // Under the session's own name the payload is the inner event alone; the core event after it
    // wraps the same event with type, id and peer.
    EXPECT_EQ(emits[256].payload, R"({"kind":"closed","reason":"timeout","detail":"x"})");
    EXPECT_EQ(emits[257].event, "core://event");
    EXPECT_NE(emits[257].payload.find(R"("type":"session","id":12)"), std::string::npos);
    EXPECT_EQ(emits[258].event, "core://event");

    // The only sender goes away here, so the bridge's next receive finds the broadcast closed.
    events.reset();
    auto ended = runtime.block_on([&]() -> asio::awaitable<rt::Result<rt::Result<void, rt::TaskFailure>, rt::Elapsed>> {
        co_return co_await rt::with_timeout(std::chrono::seconds(5), bridge.join());
    });
    // Three layers have to hold: block_on gave a result, the join came within five seconds, and
    // the task ended without a failure.
    ASSERT_TRUE(ended && *ended && **ended) << "the bridge ends with the broadcast";
    // The end of the broadcast is not announced to the pages; the count stays as it was.
    EXPECT_EQ(shell->emits().size(), 259u);
    runtime.stop();
    runtime.join();
}

// A session's statistics may be replaced by newer ones of the same session
// and form, its call signals lost; what ends or changes a session is kept.
TEST(EventBridge, EachEmitCarriesWhatThePagesMayLoseOfIt) {
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto shell = std::make_shared<testsupport::RecordingShell>();
    std::optional<core::CoreEventSender> events(std::in_place, core::kCoreEventCapacity);
    // The receiver is created in the capture, before spawn is called, so the events sent below
    // cannot be missed even if the task starts late.
    auto bridge = rt::spawn(
        runtime.executor(),
        [shell, r = events->subscribe()]() mutable { return forward_core_events(shell, std::move(r)); },
        "bridge");
    events->send(session_event(sev::Stats{1, 30.0f, 4000, 0.0f, "openh264"}));
    events->send(session_event(sev::CallSignal{session::call::Ring{}}));
    events->send(session_event(sev::State{session::state::Active{session::ConnectionPath::Lan}}));
    events->send(session_event(sev::Closed{session::EndReason::PeerRequest, ""}));
    events->send(ev::Registered{5});
    // Four session events with two emits each and one plain core event: 4 * 2 + 1 = 9.
    ASSERT_TRUE(shell->wait_for_emits([](const auto& e) { return e.size() == 9; }, std::chrono::seconds(5)));
    using W = EventWeight;
    struct Expected {
        std::string event;
        W weight;
        std::string key;
    };
    // In the order sent: statistics, ring, state, closed, registered. Both emits of a session
    // event carry the same weight. The two for the statistics have different keys, so the session
    // form and the core form cannot replace each other, and the session in the core key keeps two
    // sessions apart. The other weights carry no key.
    const std::vector<Expected> expected = {
        {"session://12", W::Latest, "session://12"},
        {"core://event", W::Latest, "core://event session://12"},
        {"session://12", W::Lossy, ""},
        {"core://event", W::Lossy, ""},
        {"session://12", W::Kept, ""},
        {"core://event", W::Kept, ""},
        {"session://12", W::Kept, ""},
        {"core://event", W::Kept, ""},
        {"core://event", W::Kept, ""},
    };
    const auto emits = shell->emits();
    // The wait above returned at exactly 9 emits, so the index stays within both lists.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(emits[i].event, expected[i].event) << i;
        EXPECT_EQ(emits[i].weight, expected[i].weight) << i;
        EXPECT_EQ(emits[i].key, expected[i].key) << i;
    }
    // The bridge is ended and joined before the runtime stops. How it ends is the previous test's
    // subject, so the result is dropped here.
    events.reset();
    (void)runtime.block_on([&]() -> asio::awaitable<void> {
        (void)co_await rt::with_timeout(std::chrono::seconds(5), bridge.join());
    });
    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace kestavon::desktop

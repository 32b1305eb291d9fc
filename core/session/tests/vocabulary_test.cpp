/*
 * Checks the session's conversions and then its signalling between tasks. The first tests run
 * tables through the functions that turn path kinds, end reasons and errors into names, texts and
 * reasons. The middle ones build wire messages, pass some of them through encode and decode, and
 * compare what comes back with the session's own types. The last two drive coroutines on a virtual
 * clock to show when emitting an event waits and when a stop request wakes its waiters. Every test
 * builds its own state, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "protocol/decode.h"
#include "runtime/task.h"
#include "session/auth_error.h"
#include "session/call_signal.h"
#include "session/connection_path.h"
#include "session/controller_handle.h"
#include "session/end_reason.h"
#include "session/session_error.h"
#include "session/session_event.h"
#include "session/session_stop.h"
#include "support/general/co_assert.h"
#include "support/general/virtual_time.h"

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;
using testsupport::run;

// The kind goes in as a plain integer, so values that name no path can be tried too: 99 and -1
// must both come back as Direct and not fail.
TEST(SessionVocabulary, ConnectionPathFromEveryPathKind) {
    struct Case {
        std::int32_t kind;
        ConnectionPath path;
        std::string_view name, json;
    };
    const Case cases[] = {
        {0, ConnectionPath::Direct, "Direct", "direct"},  // Unspecified counts as Direct
        {1, ConnectionPath::Lan, "Lan", "lan"},           {2, ConnectionPath::Direct, "Direct", "direct"},
        {3, ConnectionPath::P2p, "P2p", "p2p"},           {4, ConnectionPath::Relay, "Relay", "relay"},
        {99, ConnectionPath::Direct, "Direct", "direct"}, {-1, ConnectionPath::Direct, "Direct", "direct"},
    };
    for (const auto& c : cases) {
        const ConnectionPath p = connection_path_of(c.kind);
        // The kind is appended to the failure text because several rows expect the same path, and
        // the values alone would not tell which row failed.
        EXPECT_EQ(p, c.path) << c.kind;
        EXPECT_EQ(name(p), c.name) << c.kind;
        EXPECT_EQ(json_name(p), c.json) << c.kind;
    }
}

// Pins two spellings per reason: name() gives the enumerator as written, json_name() the
// lower-case form with underscores, so ProtocolIncompatible becomes protocol_incompatible. Nothing
// ties the table to the enum, so a new reason needs its row added by hand.
TEST(SessionVocabulary, EndReasonNames) {
    const std::pair<EndReason, std::pair<std::string_view, std::string_view>> cases[] = {
        {EndReason::LocalRequest, {"LocalRequest", "local_request"}},
        {EndReason::PeerRequest, {"PeerRequest", "peer_request"}},
        {EndReason::AuthFailed, {"AuthFailed", "auth_failed"}},
        {EndReason::Timeout, {"Timeout", "timeout"}},
        {EndReason::ProtocolIncompatible, {"ProtocolIncompatible", "protocol_incompatible"}},
        {EndReason::NetworkLost, {"NetworkLost", "network_lost"}},
        {EndReason::Error, {"Error", "error"}},
    };
    for (const auto& [reason, names] : cases) {
        EXPECT_EQ(name(reason), names.first);
        EXPECT_EQ(json_name(reason), names.second);
    }
}

// Checks two results for one error: the German text, made of a prefix for the kind of error and
// its detail, and the reason the session ends with. A rejection gives AuthFailed whatever its
// code, while ended() hands back the reason it was built with.
TEST(SessionVocabulary, SessionErrorTextsAndEndReasons) {
    struct Case {
        SessionError error;
        std::string text;
        EndReason reason;
    };
    // Rows that wrap a capture, video or input error build the expected text from the inner
    // error's own message(), so they fix the prefix here and leave the inner wording free to
    // change. The frame row shows numbers printed without separators: 2'000'000 appears as
    // 2000000.
    const std::vector<Case> cases = {
        {SessionError::network(net::NetError::stream_closed()), "Netzwerk: Stream geschlossen",
         EndReason::NetworkLost},
        {SessionError::network(net::NetError::frame(net::FrameError::too_large(2'000'000))),
         "Netzwerk: Rahmen zu groß: 2000000 Byte (Maximum 1048576)", EndReason::NetworkLost},
        {SessionError::protocol("HelloAck erwartet"), "Protokollfehler: HelloAck erwartet", EndReason::Error},
        {SessionError::rejected(6, "Zu viele Fehlversuche"),
         "Zugriff abgelehnt (AuthLocked): Zu viele Fehlversuche", EndReason::AuthFailed},
        {SessionError::rejected(12, "x"), "Zugriff abgelehnt (RejectedByUser): x", EndReason::AuthFailed},
        // A code from the peer outside the table is read as Unspecified.
        {SessionError::rejected(99, "d"), "Zugriff abgelehnt (Unspecified): d", EndReason::AuthFailed},
        {SessionError::rejected(-3, ""), "Zugriff abgelehnt (Unspecified): ", EndReason::AuthFailed},
        {SessionError::timed_out("kein Control-Stream"), "Zeitüberschreitung: kein Control-Stream",
         EndReason::Timeout},
        {SessionError::timed_out("Zustimmung der Gegenstelle"),
         "Zeitüberschreitung: Zustimmung der Gegenstelle", EndReason::Timeout},
        {SessionError::pake_failed(), "Passwortnachweis fehlgeschlagen", EndReason::AuthFailed},
        {SessionError::capture_failed(remote::CaptureError::failed("XShmGetImage fehlgeschlagen")),
         "Bildschirmaufnahme: " + remote::CaptureError::failed("XShmGetImage fehlgeschlagen").message(),
         EndReason::Error},
        {SessionError::video_failed(video::VideoError::encoder("kaputt")),
         "Video: " + video::VideoError::encoder("kaputt").message(), EndReason::Error},
        {SessionError::input_failed(remote::InputError::permission_denied()),
         "Eingabe: " + remote::InputError::permission_denied().message(), EndReason::Error},
        {SessionError::ended(EndReason::Error), "Session beendet: Error", EndReason::Error},
        {SessionError::ended(EndReason::PeerRequest), "Session beendet: PeerRequest", EndReason::PeerRequest},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(end_reason_of(c.error), c.reason) << c.text;
    }
    // The code is normalised as well as the text: 99 is stored as 0, whereas 14 is in the table
    // and is kept as it came.
    EXPECT_EQ(SessionError::rejected(99, "d").code(), 0);
    EXPECT_EQ(SessionError::rejected(14, "d").code(), 14);
}

// Sends the message through encode and the decoder for ControlMessage, so it proves that the
// peer's side accepts what auth_error builds, not just that the fields were set.
TEST(SessionVocabulary, AuthErrorIsAnAuthResultErrorThatDecodesStrictly) {
    std::string text = "Zu viele Fehlversuche, gesperrt für 30 s";
    // Built before the string is overwritten and encoded after it, so a message that merely
    // pointed at the caller's text would arrive with the wrong detail.
    const auto message = auth_error(6, text);
    text.assign("overwritten");  // the message holds its own copy
    auto decoded = protocol::decode<protocol::ControlMessage>(protocol::encode(message));
    ASSERT_TRUE(decoded.ok());
    ASSERT_TRUE(decoded->has_auth_result());
    // Checked before error() is read, because protobuf returns a default object for a one-of
    // member that is not set, and the later failures would then mislead.
    ASSERT_EQ(decoded->auth_result().result_case(), protocol::AuthResult::kError);
    EXPECT_EQ(decoded->auth_result().error().code(), 6);
    EXPECT_EQ(decoded->auth_result().error().detail(), "Zu viele Fehlversuche, gesperrt für 30 s");
}

// Builds an ICE signal whose two strings have the wanted lengths. The line index is fixed at 3,
// which the expected call::Ice in the table repeats.
protocol::CallSignal ice(std::size_t candidate_len, std::size_t mid_len) {
    protocol::CallSignal s;
    s.mutable_ice()->set_candidate(std::string(candidate_len, 'c'));
    s.mutable_ice()->set_sdp_mid(std::string(mid_len, 'm'));
    s.mutable_ice()->set_sdp_mline_index(3);
    return s;
}

// The limits are inclusive: an offer, answer or candidate of 65,536 bytes passes and 65,537 gives
// no signal, while sdp_mid may have 256 bytes but not 257.
TEST(SessionVocabulary, CallSignalsFromTheWireAreSizeChecked) {
    auto offer = [](std::size_t n) {
        protocol::CallSignal s;
        s.set_offer(std::string(n, 'o'));
        return s;
    };
    auto answer = [](std::size_t n) {
        protocol::CallSignal s;
        s.set_answer(std::string(n, 'a'));
        return s;
    };
    // Setting a bool one-of member to false still selects it, so the signal is recognised by which
    // member is present and not by the flag's value.
    protocol::CallSignal ring_false;
    ring_false.set_ring(false);
    protocol::CallSignal hangup_false;
    hangup_false.set_hangup(false);

    struct Case {
        const char* what;
        protocol::CallSignal wire;
        std::optional<CallSignal> expected;
    };
    // The rows that go over a limit keep the other string at one byte, so the refusal can come
    // from just the length under test.
    const std::vector<Case> cases = {
        {"offer at the limit", offer(65'536), call::Offer{std::string(65'536, 'o')}},
        {"offer one over", offer(65'537), std::nullopt},
        {"answer at the limit", answer(65'536), call::Answer{std::string(65'536, 'a')}},
        {"answer one over", answer(65'537), std::nullopt},
        {"ice at both limits", ice(65'536, 256),
         call::Ice{std::string(65'536, 'c'), std::string(256, 'm'), 3}},
        {"ice candidate over", ice(65'537, 1), std::nullopt},
        {"ice sdp_mid over", ice(1, 257), std::nullopt},
        {"ring with flag false", ring_false, call::Ring{}},
        {"hangup with flag false", hangup_false, call::Hangup{}},
        {"no signal", protocol::CallSignal{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(call_signal_from_wire(c.wire), c.expected) << c.what;
}

// Takes one signal of each kind from the session type to wire bytes and back. The empty answer is
// included because an empty string could easily be mistaken for no signal.
TEST(SessionVocabulary, CallSignalsRoundTripThroughTheWire) {
    const std::vector<CallSignal> signals = {
        call::Ring{}, call::Offer{"v=0"}, call::Answer{""}, call::Ice{"candidate:1", "0", 7}, call::Hangup{},
    };
    for (const auto& s : signals) {
        const auto wire = call_signal_to_wire(s);
        auto decoded = protocol::decode<protocol::CallSignal>(protocol::encode(wire));
        // Must stop the test on failure, as the next line dereferences the decoded value.
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(call_signal_from_wire(*decoded), s);
    }
    // The loop above cannot notice a wrong flag, since a false ring or hangup is read back as the
    // same signal. The written value is therefore checked directly.
    EXPECT_TRUE(call_signal_to_wire(call::Ring{}).ring());
    EXPECT_TRUE(call_signal_to_wire(call::Hangup{}).hangup());
    // An empty answer is still an answer on the wire (the one-of member is written).
    EXPECT_EQ(call_signal_to_wire(call::Answer{""}).signal_case(), protocol::CallSignal::kAnswer);
}

// On one thread whose every ready step the test runs (VirtualTime): a wait
// that stands is still standing once nothing else is left to run.
TEST(SessionVocabulary, EmitWaitsForRoomAndDropsWhenNobodyListens) {
    testsupport::VirtualTime vt;
    // With room for one event, a single emit fills the channel and the next one has to wait.
    auto [tx, rx] = rt::channel<SessionEvent>(1);
    vt.run(
        [&tx]() -> asio::awaitable<void> {
            SessionEvent first = event::WaitingApproval{};
            co_await emit_session_event(tx, std::move(first));
        },
        1s);
    // The channel is full: the second waits until the first is taken.
    auto second = rt::spawn(vt.executor(), [&tx]() -> asio::awaitable<void> {
        SessionEvent e = event::Closed{EndReason::Error, ""};
        co_await emit_session_event(tx, std::move(e));
    });
    // Lets the spawned task go as far as it can. If emitting dropped the event or ignored the
    // limit, the task would be finished by now.
    vt.run_ready();
    EXPECT_FALSE(second.is_finished());
    vt.run(
        [&]() -> asio::awaitable<void> {
            auto got = co_await rx.receive();
            // The CO_ form is needed because the plain gtest assertion uses return, which a
            // coroutine does not allow.
            CO_ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, SessionEvent(event::WaitingApproval{}));
            // The join has to follow the receive: taking the first event makes the room the second
            // emit waits for, so joining first would never end.
            CO_ASSERT_TRUE((co_await second.join()).ok());
            auto closed = co_await rx.receive();
            const SessionEvent expected = event::Closed{EndReason::Error, ""};
            EXPECT_EQ(closed, std::optional<SessionEvent>(expected));

            // Receiver gone: the event is dropped and emitting returns normally.
            { auto gone = std::move(rx); }
            SessionEvent late = event::WaitingApproval{};
            // The receiver was moved into a scope that has closed, so no one can make room any
            // more. Emitting must come back here, or this coroutine would hang.
            co_await emit_session_event(tx, std::move(late));
        },
        1s);
}

TEST(SessionVocabulary, StopReachesEveryWaiterFromAnyThreadAndStaysRequested) {
    testsupport::VirtualTime vt;
    SessionStop stop;
    // The copy shares its state with the original: the request is made through one and seen
    // through the other. It is const because waiting and asking need no change to the object.
    const SessionStop copy = stop;
    auto w1 = rt::spawn(vt.executor(), [copy]() -> asio::awaitable<void> { co_await copy.wait(); });
    auto w2 = rt::spawn(vt.executor(), [stop]() -> asio::awaitable<void> { co_await stop.wait(); });
    // Brings both tasks to their wait before the request. Otherwise they might find the stop
    // already requested, and waking a waiter would go untested.
    vt.run_ready();
    EXPECT_FALSE(w1.is_finished());
    EXPECT_FALSE(w2.is_finished());
    EXPECT_FALSE(copy.requested());
    // The request comes from a real second thread, and joining it at once means the request is
    // complete before the virtual clock runs the waiters again.
    std::thread([stop] {
        stop.request();
        stop.request();  // repeated requests are harmless
    }).join();
    vt.run(
        [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE((co_await w1.join()).ok());
            CO_ASSERT_TRUE((co_await w2.join()).ok());
            EXPECT_TRUE(copy.requested());
            co_await copy.wait();  // already requested: returns at once
        },
        1s);
}

}  // namespace
}  // namespace kestavon::session

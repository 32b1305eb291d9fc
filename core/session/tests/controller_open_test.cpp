/*
 * Runs the controller's side of a session opening against a scripted peer and checks how it ends,
 * what the peer received and which events came out. The first three tests are tables: a case names
 * the password, the peer's script and the expected outcome, and run_cases plays it and compares
 * the result, the peer's messages and the queued events. Timeouts in the tables come from a
 * virtual clock that is moved by hand. The later tests drive the opening directly, to look at
 * message contents, the reported path, a dropped event receiver and a relay between the two ends.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

#include "runtime/virtual_clock.h"
#include "session/tests/controller_fixture.h"
#include "support/general/virtual_time.h"
#include "support/security/crafted_spake2.h"

namespace kestavon::session {
namespace {

using namespace testing;
using testsupport::run;

// "hello", "auth_proof:pake", "ping", ...: what the peer saw, by kind.
std::string describe(const protocol::ControlMessage& m) {
    // body_case() is the field number of the body that is set and 0 when none is; no field has
    // number 0, so the lookup gives null and the frame shows up as "(none)" instead of vanishing
    // from the list.
    const auto* field = m.GetDescriptor()->FindFieldByNumber(m.body_case());
    if (!field) return "(none)";
    std::string name = field->name();
    if (m.has_auth_proof()) {
        // auth_proof has a oneof of its own, so its member is appended. Without it a request for
        // approval and a SPAKE2 proof would both read "auth_proof" and the expected lists could
        // not tell the two paths apart.
        const auto& proof = m.auth_proof();
        const auto* member = proof.GetDescriptor()->FindFieldByNumber(proof.proof_case());
        name += ":" + (member ? member->name() : std::string("(none)"));
    }
    return name;
}

// Without the Pings of a session that opened.
std::vector<std::string> seen_by(const ScriptedControlledPeer& peer) {
    std::vector<std::string> out;
    for (const auto& r : peer.received())
        if (!r.message.has_ping()) out.push_back(describe(r.message));
    return out;
}

// Events are compared as JSON text, so key order and spacing count as well as the values.
const std::string kAuthenticating = R"({"kind":"state","state":{"state":"authenticating"}})";
const std::string kWaiting = R"({"kind":"waiting_approval"})";
const std::string kActiveLan = R"({"kind":"state","state":{"state":"active","path":"lan"}})";

// Cases are filled in by position with braces, so a new or moved field shifts the values of the
// tables below.
struct OpeningCase {
    const char* name;
    // nullopt means no password and leads to the approval request. An empty string still counts as
    // a password and goes through the SPAKE2 proof.
    std::optional<std::string> password;  // the controller's; the peer's is always "richtig"
    std::vector<ScriptStep> script;
    // Compared in full, prefix included. It also picks the wait that run_cases lets expire, see
    // limit_reached.
    std::string error;              // the SessionError's text; empty: the opening succeeds
    // Written in the form of describe(), with Pings left out.
    std::vector<std::string> seen;  // what the peer received, in order
    std::vector<std::string> events;
};

// The limit a case's opening waits out before it gives up, for the cases that
// end so.
std::optional<std::chrono::milliseconds> limit_reached(const OpeningCase& c, const Timings& t) {
    if (c.error == "Zeitüberschreitung: HelloAck") return t.hello_ack;
    if (c.error == "Zeitüberschreitung: PAKE-Antwort") return t.pake_reply;
    if (c.error == "Zeitüberschreitung: Freigabe") return t.granted;
    if (c.error == "Zeitüberschreitung: Zustimmung der Gegenstelle") return t.peer_approval;
    return std::nullopt;
}

// Each case's opening keeps its limits on a virtual clock that moves only to
// let the one wait run out that the case ends with: no other wait times out,
// however slowly the machine runs the opening.
void run_cases(const std::vector<OpeningCase>& cases) {
    rt::Runtime runtime({4, 1});
    for (const auto& c : cases) {
        // A fresh clock for each case, so time moved forward in one case does not count in the
        // next. It is declared outside the coroutine because timings keeps a pointer to it.
        rt::VirtualClock clock;
        Timings timings = quick_timings();
        timings.clock = &clock;
        run(runtime, [&]() -> asio::awaitable<void> {
            auto config = peer_config(c.script, "richtig");
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            // Spawned instead of awaited, because the clock has to be moved while the opening is
            // waiting. The lambda refers to locals of this coroutine, so the join below must come
            // before they go away.
            auto opening = rt::spawn(
                ex,
                [&]() -> asio::awaitable<Opening> {
                    co_return co_await open_against(std::move(config), c.password, timings, 32);
                },
                "opening");
            // Has to come before the join: in a timeout case the opening does not finish until its
            // wait has run out. In the other cases the clock stands still.
            if (const auto limit = limit_reached(c, timings)) co_await testsupport::expire(clock, *limit);
            auto joined = co_await opening.join();
            // Two layers of failure: joined says whether the task itself came to its end, o.result
            // whether the opening succeeded. A refused opening is still a joined task.
            CO_ASSERT_TRUE(joined.ok());
            Opening o = std::move(joined).value();
            if (c.error.empty()) {
                EXPECT_TRUE(o.result.ok()) << c.name << ": " << o.result.error().message();
            } else if (o.result.ok()) {
                // A branch of its own, since error() may be asked for only when there is no value.
                ADD_FAILURE() << c.name << ": opened, expected " << c.error;
            } else {
                EXPECT_EQ(o.result.error().message(), c.error) << c.name;
            }
            // Give a stray write time to arrive before looking at what the peer
            // got: over the real socket nothing tells that no more is coming.
            co_await rt::sleep_for(30ms);
            // Both lists are compared before end_session, so nothing that ending the session sends
            // or reports can slip into them.
            EXPECT_EQ(seen_by(*o.link.peer), c.seen) << c.name;
            EXPECT_EQ(queued_events(o.events), c.events) << c.name;
            co_await end_session(o);
        });
        // Done once the case's coroutine is over and before the clock is destroyed at the end of
        // this iteration.
        clock.abandon_sleepers();
    }
}

// One step with one reply: the message goes out exactly as given, even if it has no body or does
// not fit the state of the opening.
ScriptStep reply_after_read(protocol::ControlMessage m) {
    return {true, {PeerReply::send(std::move(m))}};
}
ScriptStep ack_with(std::vector<std::int32_t> methods) {
    return {true, {PeerReply::hello_ack(hello_ack(std::move(methods)))}};
}
// No replies, but the stream stays open. The controller therefore runs into its time limit,
// whereas finish_stream() ends in "Stream geschlossen" at once.
ScriptStep read_only() {
    return {true, {}};
}

// Covers what can come back for the Hello. The major version decides: 1.7 passes against the
// controller's 1.0, 2.0 does not. Only the accepted case needs a second script step, as the others
// end before any proof is sent.
TEST(ControllerOpening, HelloAckStep) {
    // nullopt builds a HelloAck without a version, which the error text reports as "keine
    // Version".
    auto version = [](std::optional<std::pair<std::uint32_t, std::uint32_t>> v) {
        return ScriptStep{true, {PeerReply::hello_ack(hello_ack({kApproval}, v))}};
    };
    // The peer's version goes between the two halves, so that "2.0" yields "... die Gegenstelle
    // 2.0. Bitte KESTAVON auf beiden Geräten aktualisieren."
    const std::string mismatch =
        "Protokollfehler: Protokoll inkompatibel: dieses Gerät spricht 1.0, die Gegenstelle ";
    const std::string update = ". Bitte KESTAVON auf beiden Geräten aktualisieren.";
    const std::vector<std::string> hello_only = {"hello"};
    // "authenticating" is expected even where the opening fails at once, so it is reported before
    // the answer is judged. A Bye's reason number is turned into a name: 1 reads
    // ProtocolIncompatible, while the unknown 99 falls back to Unspecified and keeps its text.
    run_cases({
        {"version 1.7 is accepted",
         std::nullopt,
         {version({{1, 7}}), reply_after_read(granted())},
         "",
         {"hello", "auth_proof:request_approval"},
         {kAuthenticating, kWaiting, kActiveLan}},
        {"version 2.0",
         std::nullopt,
         {version({{2, 0}})},
         mismatch + "2.0" + update,
         hello_only,
         {kAuthenticating}},
        {"no version",
         std::nullopt,
         {version(std::nullopt)},
         mismatch + "keine Version" + update,
         hello_only,
         {kAuthenticating}},
        {"Bye with an unknown reason",
         std::nullopt,
         {reply_after_read(bye(99, "weg"))},
         "Zugriff abgelehnt (Unspecified): weg",
         hello_only,
         {kAuthenticating}},
        {"Bye with a known reason",
         std::nullopt,
         {reply_after_read(bye(1, "alt"))},
         "Zugriff abgelehnt (ProtocolIncompatible): alt",
         hello_only,
         {kAuthenticating}},
        {"another message",
         std::nullopt,
         {reply_after_read([] {
             // A well-formed message of the wrong kind. It is expected to fail with the same text
             // as the frame without body below.
             protocol::ControlMessage m;
             m.mutable_pong()->set_seq(1);
             return m;
         }())},
         "Protokollfehler: HelloAck erwartet",
         hello_only,
         {kAuthenticating}},
        {"a frame without body",
         std::nullopt,
         {reply_after_read(protocol::ControlMessage())},
         "Protokollfehler: HelloAck erwartet",
         hello_only,
         {kAuthenticating}},
        {"no answer",
         std::nullopt,
         {read_only()},
         "Zeitüberschreitung: HelloAck",
         hello_only,
         {kAuthenticating}},
        {"stream finished",
         std::nullopt,
         {{true, {PeerReply::finish_stream()}}},
         "Netzwerk: Stream geschlossen",
         hello_only,
         {kAuthenticating}},
    });
}

// Without a password the controller asks for approval after the HelloAck and then reports that it
// is waiting. Each case here gets that far, so asked and waited stay the same and only the answer
// to the request varies.
TEST(ControllerOpening, ApprovalPath) {
    const std::vector<std::string> asked = {"hello", "auth_proof:request_approval"};
    const std::vector<std::string> waited = {kAuthenticating, kWaiting};
    protocol::ControlMessage ping;
    // Even a Ping is not skipped while the approval is pending; it ends the opening as an
    // unexpected message.
    ping.mutable_ping()->set_seq(1);
    protocol::ControlMessage pake_reply;
    pake_reply.mutable_auth_result()->set_pake_reply("x");
    protocol::ControlMessage no_result;
    // Calling the mutable accessor is enough to mark auth_result as present, while its own oneof
    // stays unset. The frame thus has a body but no result, unlike the empty ControlMessage in the
    // last case.
    no_result.mutable_auth_result();
    // Reason 12 reads RejectedByUser whether it arrives in an AuthResult or in a Bye; the text
    // after the colon is the peer's own.
    run_cases({
        {"granted", std::nullopt, approval_script(), "", asked, {kAuthenticating, kWaiting, kActiveLan}},
        // The methods are not looked at without a password.
        {"asked even when only the password is listed",
         std::nullopt,
         {ack_with({kPassword}), reply_after_read(granted())},
         "",
         asked,
         {kAuthenticating, kWaiting, kActiveLan}},
        {"denied", std::nullopt, approval_script(auth_failure(12, "Zugriff abgelehnt")),
         "Zugriff abgelehnt (RejectedByUser): Zugriff abgelehnt", asked, waited},
        {"timed out",
         std::nullopt,
         {ack_with({kApproval}), read_only()},
         "Zeitüberschreitung: Zustimmung der Gegenstelle",
         asked,
         waited},
        {"Bye", std::nullopt, approval_script(bye(12, "nein")), "Zugriff abgelehnt (RejectedByUser): nein",
         asked, waited},
        {"another message", std::nullopt, approval_script(ping), "Protokollfehler: Freigabe erwartet", asked,
         waited},
        {"a SPAKE2 reply", std::nullopt, approval_script(pake_reply), "Protokollfehler: Freigabe erwartet",
         asked, waited},
        {"AuthResult without result", std::nullopt, approval_script(no_result),
         "Protokollfehler: Freigabe erwartet", asked, waited},
        {"a frame without body", std::nullopt, approval_script(protocol::ControlMessage()),
         "Protokollfehler: Freigabe erwartet", asked, waited},
    });
}

TEST(ControllerOpening, PasswordPath) {
    // The first auth_proof:pake carries the controller's SPAKE2 message, the second its
    // confirmation. Which list a case expects therefore tells whether the controller gave up on
    // the reply (started) or went on to confirm (proved).
    const std::vector<std::string> proved = {"hello", "auth_proof:pake", "auth_proof:pake"};
    const std::vector<std::string> started = {"hello", "auth_proof:pake"};
    const std::vector<std::string> only_auth = {kAuthenticating};
    protocol::ControlMessage bad_pake;
    // Used at two points: as the first reply it fails for its length, as the answer to the
    // confirmation it fails for its kind, whatever its bytes are.
    bad_pake.mutable_auth_result()->set_pake_reply(std::string(32, 'B'));  // one byte short
    protocol::ControlMessage no_result;
    no_result.mutable_auth_result();
    // This one has the full 32 bytes with a wrong value, the next is one byte shorter. Both must
    // fail like a missing confirmation: a Granted alone does not open the session, the device has
    // to prove the password too.
    protocol::ControlMessage wrong_confirmation = granted();
    wrong_confirmation.mutable_auth_result()->mutable_granted()->set_pake_confirmation(std::string(32, 'x'));
    protocol::ControlMessage short_confirmation = granted();
    short_confirmation.mutable_auth_result()->mutable_granted()->set_pake_confirmation(std::string(31, 'x'));
    // The peer answers the first proof with a real SPAKE2 reply, so m is the answer to the
    // controller's confirmation.
    auto proof_then = [](protocol::ControlMessage m) {
        return std::vector<ScriptStep>{
            ack_with({kPassword}), {true, {PeerReply::pake_reply()}}, reply_after_read(std::move(m))};
    };
    // Here m stands in place of the SPAKE2 reply, so the script ends one step earlier than in
    // proof_then.
    auto first_proof_answered_by = [](protocol::ControlMessage m) {
        return std::vector<ScriptStep>{ack_with({kPassword}), reply_after_read(std::move(m))};
    };
    auto reply_of = [](const std::string& bytes) {
        protocol::ControlMessage m;
        m.mutable_auth_result()->set_pake_reply(bytes);
        return m;
    };
    // A fake device that answers with the message of a guessed password
    // alone: a right guess must look like a wrong one, so the controller
    // sends its confirmation either way, and only the device's refusal ends it.
    auto password_alone = [&](const char* guess) {
        return std::vector<ScriptStep>{
            ack_with({kPassword}), reply_after_read(reply_of(testsupport::password_only_message('B', guess))),
            reply_after_read(auth_failure(5, "Passwort falsch"))};
    };
    // A wrong or empty password is noticed by the target, after the confirmation, so those cases
    // expect proved. A target that does not list the password method is turned down by the
    // controller itself, with only the Hello sent. A Bye is a protocol error in place of the
    // SPAKE2 reply, but in place of Granted its reason is passed on.
    run_cases({
        {"the password alone as the SPAKE2 reply, right guess", "richtig", password_alone("richtig"),
         "Zugriff abgelehnt (AuthFailed): Passwort falsch", proved, only_auth},
        {"the password alone as the SPAKE2 reply, wrong guess", "richtig", password_alone("falsch"),
         "Zugriff abgelehnt (AuthFailed): Passwort falsch", proved, only_auth},
        {"the neutral element as the SPAKE2 reply", "richtig",
         first_proof_answered_by(reply_of(testsupport::neutral_element_message('B'))),
         "Passwortnachweis fehlgeschlagen", started, only_auth},
        {"right password", "richtig", password_script(), "", proved, {kAuthenticating, kActiveLan}},
        {"wrong password", "falsch", password_script(), "Zugriff abgelehnt (AuthFailed): Passwort falsch",
         proved, only_auth},
        {"empty password against a set one", "", password_script(),
         "Zugriff abgelehnt (AuthFailed): Passwort falsch", proved, only_auth},
        {"no password set on the target",
         "richtig",
         {ack_with({kApproval})},
         "Zugriff abgelehnt (NotSupported): Ziel akzeptiert kein Passwort (keins gesetzt)",
         {"hello"},
         only_auth},
        {"locked", "richtig", first_proof_answered_by(auth_failure(6, "Zu viele Fehlversuche")),
         "Zugriff abgelehnt (AuthLocked): Zu viele Fehlversuche", started, only_auth},
        {"Bye instead of the SPAKE2 reply", "richtig", first_proof_answered_by(bye(12, "nein")),
         "Protokollfehler: PAKE-Antwort erwartet", started, only_auth},
        {"Granted instead of the SPAKE2 reply", "richtig", first_proof_answered_by(granted()),
         "Protokollfehler: PAKE-Antwort erwartet", started, only_auth},
        {"AuthResult without result", "richtig", first_proof_answered_by(no_result),
         "Protokollfehler: PAKE-Antwort erwartet", started, only_auth},
        {"malformed SPAKE2 reply", "richtig", first_proof_answered_by(bad_pake),
         "Passwortnachweis fehlgeschlagen", started, only_auth},
        {"no SPAKE2 reply",
         "richtig",
         {ack_with({kPassword}), read_only()},
         "Zeitüberschreitung: PAKE-Antwort",
         started,
         only_auth},
        {"Granted without confirmation", "richtig", proof_then(granted()), "Passwortnachweis fehlgeschlagen",
         proved, only_auth},
        {"Granted with a wrong confirmation", "richtig", proof_then(wrong_confirmation),
         "Passwortnachweis fehlgeschlagen", proved, only_auth},
        {"Granted with a short confirmation", "richtig", proof_then(short_confirmation),
         "Passwortnachweis fehlgeschlagen", proved, only_auth},
        {"a second SPAKE2 reply", "richtig", proof_then(bad_pake), "Protokollfehler: Freigabe erwartet",
         proved, only_auth},
        {"Bye instead of Granted", "richtig", proof_then(bye(12, "x")),
         "Zugriff abgelehnt (RejectedByUser): x", proved, only_auth},
        {"no Granted",
         "richtig",
         {ack_with({kPassword}), {true, {PeerReply::pake_reply()}}, read_only()},
         "Zeitüberschreitung: Freigabe",
         proved,
         only_auth},
    });
}

TEST(ControllerOpening, SendsItselfInHelloAndReportsWhatWasGranted) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        // Flags are set to true because a false one is not written to the wire, so a lost flag
        // changes the encoded bytes compared below.
        protocol::Permissions all;
        all.set_remote_control(true);
        all.set_view_only(true);
        all.set_clipboard(true);
        all.set_audio(true);
        all.set_restart(true);
        all.set_shutdown(true);
        auto config = peer_config(password_script(granted(all)), "richtig");
        auto o = co_await open_against(std::move(config), "richtig", Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        // Refers into o, which therefore has to stay until the last check on it.
        const auto& handle = *o.result;
        EXPECT_EQ(protocol::encode(handle.permissions), protocol::encode(all));  // all seven flags as sent
        // Stops the test here if the count is off, since the next lines index both monitors.
        CO_ASSERT_EQ(handle.monitors.size(), 2u);
        EXPECT_EQ(handle.monitors[0].name(), "LEFT");
        EXPECT_TRUE(handle.monitors[1].primary());
        EXPECT_EQ(handle.path, ConnectionPath::Lan);

        // Kept in a local because hello below refers into it and is still read after the second
        // opening.
        const auto seen = o.link.peer->received();
        CO_ASSERT_TRUE(!seen.empty() && seen[0].message.has_hello());
        const auto& hello = seen[0].message.hello();
        EXPECT_EQ(hello.protocol_version().major(), 1u);
        EXPECT_EQ(hello.protocol_version().minor(), 0u);
        EXPECT_EQ(hello.core_version(), "0.1.0");
        // Messages have no equality operator, so their encoded bytes are compared.
        EXPECT_EQ(protocol::encode(hello.device()), protocol::encode(own_device()));
        EXPECT_EQ(std::vector<std::string>(hello.capabilities().begin(), hello.capabilities().end()),
                  (std::vector<std::string>{"h264", "multi-monitor"}));
        EXPECT_EQ(hello.nonce().size(), 32u);

        // Another opening draws another nonce.
        auto again_config = peer_config(approval_script());
        // The first session is still open at this point. This one takes the approval path with a
        // default Granted, which also serves the permissions check below.
        auto again = co_await open_against(std::move(again_config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(again.result.ok());
        EXPECT_NE(again.link.peer->received()[0].message.hello().nonce(), hello.nonce());
        // Granted without permissions: view_only alone.
        protocol::Permissions view_only;
        view_only.set_view_only(true);
        EXPECT_EQ(protocol::encode(again.result->permissions), protocol::encode(view_only));
        co_await end_session(again);
        co_await end_session(o);
    });
}

TEST(ControllerOpening, PathComesFromTheConnectionsPathKind) {
    // An unspecified kind is expected to be reported as "direct", not as an error or an empty
    // path.
    const std::pair<std::int32_t, std::string> cases[] = {
        {net::path_kind::Unspecified, "direct"},
        {net::path_kind::Relay, "relay"},
        {net::path_kind::Direct, "direct"},
    };
    rt::Runtime runtime({4, 1});
    for (const auto& [kind, json] : cases) {
        run(runtime, [&]() -> asio::awaitable<void> {
            auto config = peer_config(approval_script());
            // Connects and opens in two steps instead of using open_against, because the path kind
            // has to be changed in between.
            Link link = co_await connect_to(std::move(config));
            link.connection->path = kind;
            // Nothing reads rx until the opening is done; the three events of an approved opening
            // (authenticating, waiting, active) fit into the 8 places.
            auto [tx, rx] = rt::channel<SessionEvent>(8);
            auto opened =
                co_await open_controller_session(*link.connection, link.key.public_key(), own_device(),
                                                 std::nullopt, std::move(tx), Timings{});
            CO_ASSERT_TRUE(opened.ok());
            EXPECT_EQ(json_name(opened->path), json);
            // The active state must be the last event, and it must carry the same path as the
            // handle.
            EXPECT_EQ(queued_events(rx).back(),
                      R"({"kind":"state","state":{"state":"active","path":")" + json + R"("}})");
            co_await end_session(*opened, &rx);
        });
    }
}

TEST(ControllerOpening, GoesOnWhenNobodyListensToItsEvents) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        Link link = co_await connect_to(std::move(config));
        // The receiver is moved into an inner scope and destroyed there, before the opening
        // starts. With room for one event and three to send, an opening that waited for space
        // instead of noticing the missing receiver would hang here.
        auto [tx, rx] = rt::channel<SessionEvent>(1);
        { auto gone = std::move(rx); }
        auto opened = co_await open_controller_session(*link.connection, link.key.public_key(), own_device(),
                                                       std::nullopt, std::move(tx), Timings{});
        CO_ASSERT_TRUE(opened.ok());
        // No receiver is left to hand over.
        co_await end_session(*opened, nullptr);
    });
}

// A host between the controller and the target that passes every control
// message on unchanged: the controller pins the host's key, the target sees
// the host's. The password is right, yet the proof binds both certificate
// keys, so the two ends derive different keys and the target refuses.
TEST(ControllerOpening, RelayedManInTheMiddleFailsThePasswordProof) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto config = peer_config(password_script(), "richtig");
        Link to_target = co_await connect_to(std::move(config));

        // It accepts the controller's connection and splices the control
        // stream onto one it opened to the target.
        // The middle: the one key it has faces both ends.
        const identity::DeviceKey& middle_key = to_target.key;
        // Port 0 lets the system pick a free port; the controller later dials whatever
        // local_address() reports.
        asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto middle = net::make_endpoint(std::move(socket), middle_key, net::Timings{});
        CO_ASSERT_TRUE(middle.ok());
        auto middle_endpoint = std::move(*middle);
        // Opened before the controller connects, so the splice has somewhere to pass the Hello as
        // soon as it arrives.
        auto target_stream = co_await net::open_bi_stream(to_target.connection->connection);
        CO_ASSERT_TRUE(target_stream.ok());
        // The splice loops until a read or write fails, so the test holds it in a scoped task and
        // does not join it. The lambda is mutable because the target stream is moved out of its
        // capture.
        auto splice = rt::ScopedTask<void>(rt::spawn(
            ex,
            [middle_endpoint, target = std::move(*target_stream)]() mutable -> asio::awaitable<void> {
                auto in = co_await net::accept_connection(middle_endpoint);
                // Two checks: no connection came at all, or one came and failed.
                if (!in || !in->ok()) co_return;
                auto from_controller = co_await net::accept_bi_stream((**in).connection);
                if (!from_controller.ok()) co_return;
                auto [c_send, c_recv] = std::move(*from_controller).split();
                auto [t_send, t_recv] = std::move(target).split();
                // Takes references to the halves split above, which live in the surrounding
                // coroutine until both loops are over. The first failed read or write ends a
                // direction.
                auto pass = [](net::FramedReceiver& from, net::SendStream& to) -> asio::awaitable<void> {
                    for (;;) {
                        auto m = co_await net::read_control_message(from);
                        if (!m.ok() || !(co_await net::write_control_message(to, *m)).ok()) co_return;
                    }
                };
                using namespace asio::experimental::awaitable_operators;
                // Both directions must run at once, since the opening alternates: Hello one way,
                // HelloAck back, proof, reply, confirmation. The && waits until both loops have
                // ended.
                co_await (pass(c_recv, *t_send) && pass(t_recv, *c_send));
            },
            "splice"));

        // A key of its own, different from middle_key. The controller thus binds its own and the
        // middle's key, the target the middle's and its own.
        const auto controller_key = identity::DeviceKey::generate();
        asio::ip::udp::socket own_socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto own_endpoint = net::make_endpoint(std::move(own_socket), controller_key, net::Timings{});
        CO_ASSERT_TRUE(own_endpoint.ok());
        auto to_middle =
            co_await net::dial(*own_endpoint, middle_endpoint->local_address(), middle_key.public_key());
        CO_ASSERT_TRUE(to_middle.ok());
        auto [tx, rx] = rt::channel<SessionEvent>(8);
        auto opened =
            co_await open_controller_session(*to_middle, controller_key.public_key(), own_device(),
                                             std::string("richtig"), std::move(tx), quick_timings());
        // The same error as for a wrong password, although both ends were given "richtig". The
        // list below shows that the confirmation reached the target, so the refusal is not a
        // broken splice.
        CO_ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), "Zugriff abgelehnt (AuthFailed): Passwort falsch");
        // The target did see the whole relayed proof.
        EXPECT_EQ(seen_by(*to_target.peer),
                  (std::vector<std::string>{"hello", "auth_proof:pake", "auth_proof:pake"}));
    });
}

}  // namespace
}  // namespace kestavon::session

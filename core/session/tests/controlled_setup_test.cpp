// The controlled side's opening against a scripted controller over real
// QUIC: every refusal with what the controller is told and what the session
// ends with, the password and approval paths, the access request.

#include <gtest/gtest.h>

#include <string>

#include "controlled_fixture.h"
#include "identity/device_key.h"
#include "identity/fingerprint.h"
#include "identity/volatile_key_store.h"
#include "protocol/version.h"
#include "support/general/co_assert.h"
#include "support/general/log_capture.h"
#include "support/security/crafted_spake2.h"

namespace kestavon::session::testing {
namespace {

using Message = protocol::ControlMessage;
using Script = std::function<asio::awaitable<void>(testsupport::ScriptedController&)>;
// How long an answer that is due may take: only a guard against a hang, so
// generous for a loaded machine under sanitizers.
constexpr std::chrono::milliseconds kAnswer{10'000};

protocol::Version version(std::uint32_t major, std::uint32_t minor) {
    protocol::Version v;
    v.set_major(major);
    v.set_minor(minor);
    return v;
}

// Calling mutable_auth_proof makes the message an AuthProof even when fill sets nothing. The
// "empty proof" case rests on that: it sends a proof that is present but names no method.
Message proof(std::function<void(protocol::AuthProof&)> fill) {
    Message m;
    fill(*m.mutable_auth_proof());
    return m;
}

// What the controller was told last: "Bye 1: …", "Error 5: …" or "" for
// nothing at all.
std::string told(const rt::Result<Message, net::NetError>& m) {
    // An error from receive, be it a timeout or a closed connection, counts as nothing told. A row
    // with an empty wire text therefore fails as soon as any message at all arrives.
    if (!m.ok()) return "";
    if (m->has_bye()) return "Bye " + std::to_string(m->bye().reason()) + ": " + m->bye().detail();
    // An AuthResult without an error, such as a pake_reply or a grant, falls through to "other". A
    // test that must tell those apart has to look at the message itself or use told_roughly.
    if (m->has_auth_result() && m->auth_result().has_error())
        return "Error " + std::to_string(m->auth_result().error().code()) + ": " + m->auth_result().error().detail();
    return "other";
}

// One row of the refusal table. The test body sets up the device from the flags, runs the script,
// and then compares what the controller reads, what the session returns and whether the lockout
// moved.
struct Refusal {
    const char* name;
    bool password_set;
    bool locked_out;    // the controller has failed five times before
    // The script must leave the answer under test unread, because the test body receives exactly
    // one more message after it and compares that with wire.
    Script script;      // what the controller does; the answer is read afterwards
    // Empty means that the controller must be told nothing, and it also decides when the test
    // closes the connection. In a locked_out row the text itself is not compared, only whether it
    // is empty.
    std::string wire;   // what the controller reads next (see told()); a prefix for the lockout
    std::string error;  // what the session ends with
    // Seen through the lock alone: the key starts with four failures, so a fifth locks it and its
    // absence leaves the key open.
    bool failure_counted;
    // The default lets rows with an exact error leave the column out. It is set where the end of
    // the message comes from the transport and may vary.
    bool error_is_prefix = false;  // the transport words the rest
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for a failed
// parameter. Without it the struct would be shown as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

// Opens no stream at all, so the session can only run into its limit for the control stream.
asio::awaitable<void> nothing(testsupport::ScriptedController&) {
    co_return;
}
// The stream becomes visible to the peer with its first bytes: half a frame.
asio::awaitable<void> open_only(testsupport::ScriptedController& c) {
    // The bytes after this are passed with an explicit length of 2, because the second one is zero
    // and would end a plain C string after one byte.
    co_await c.open();
    (void)co_await c.send_bytes(std::string("\x05\x00", 2));
}
asio::awaitable<void> greet(testsupport::ScriptedController& c) {
    (void)co_await c.greet(std::nullopt);
}
// Closes from the controller's end without awaiting anything. The co_return is what makes this a
// coroutine, which the Script signature asks for.
asio::awaitable<void> hang_up(testsupport::ScriptedController& c) {
    net::close_connection(c.connection().connection, "weg");
    co_return;
}
// An empty stream with its end is visible to the peer too.
asio::awaitable<void> open_and_finish(testsupport::ScriptedController& c) {
    co_await c.open();
    (void)c.finish();
}
// The captured script lives in the lambda object and not in the coroutine's frame, so the Script
// must outlive the run. That holds here because the test parameter owns it for the whole test. The
// same goes for the other functions that return a Script.
Script then_finish(Script first) {
    return [first](testsupport::ScriptedController& c) -> asio::awaitable<void> {
        co_await first(c);
        (void)c.finish();
    };
}
// The message is captured by copy and sent as a copy, so the script leaves its own message
// unchanged. The answer to m stays unread for the test body.
Script greet_then(Message m) {
    return [m](testsupport::ScriptedController& c) -> asio::awaitable<void> {
        (void)co_await c.greet(std::nullopt);
        (void)co_await c.send(m);
    };
}
// Builds the Hello by hand because the version must be able to be absent, and because the answer
// has to stay unread: the controller's own hello() hands back the answer it received.
Script hello_with(std::optional<protocol::Version> v) {
    return [v](testsupport::ScriptedController& c) -> asio::awaitable<void> {
        co_await c.open();
        Message m;
        auto* h = m.mutable_hello();
        if (v) *h->mutable_protocol_version() = *v;
        // The nonce has the same 32 bytes of length that the test of the right password expects
        // from the HelloAck, which leaves the version as the point of the case.
        h->set_nonce(std::string(32, 'n'));
        (void)co_await c.send(std::move(m));
    };
}
// The whole proof with a wrong password; the refusal is the proof's last answer.
asio::awaitable<void> wrong_password(testsupport::ScriptedController& c) {
    (void)co_await c.greet(std::nullopt);
    // prove_password reads the refusal itself, so it is checked here. The table row then has an
    // empty wire text: after this answer nothing more may follow.
    auto r = co_await c.prove_password("falsch", false);
    EXPECT_EQ(told(r.last), "Error 5: Passwort falsch");
}
// A SPAKE2 message, then (after the reply) the given follow-up or nothing.
Script pake_then(std::optional<Message> follow_up) {
    // The SPAKE2 message is a proper one for the right password, but the confirmation that belongs
    // to it is never computed. The cases built on this test what happens when the exchange stops
    // or goes astray after the reply.
    return [follow_up](testsupport::ScriptedController& c) -> asio::awaitable<void> {
        (void)co_await c.greet(std::nullopt);
        const auto started = security::start_pake(security::PakeRole::Controller, identity::as_bytes("geheim"),
                                                  {{}, {}, {}, {}});
        (void)co_await c.send(proof([&](protocol::AuthProof& p) {
            p.set_pake(std::string(reinterpret_cast<const char*>(started.message.data()), started.message.size()));
        }));
        // Taking the reply off the stream here does two things: it shows that the session has
        // reached the wait for the confirmation, and it leaves the final refusal as the next
        // message for the test body.
        auto reply = co_await c.receive(kAnswer);
        EXPECT_TRUE(reply.ok() && reply->has_auth_result() && reply->auth_result().has_pake_reply());
        if (follow_up) (void)co_await c.send(*follow_up);
    };
}

// The SPAKE2 message and the confirmation travel in the same field. Only their order tells them
// apart: the first pake of a connection is the message, the one after the reply is the
// confirmation.
Message pake_proof(const std::string& bytes) {
    return proof([&](protocol::AuthProof& p) { p.set_pake(bytes); });
}
// 32 bytes a stranger sends as its confirmation.
Message made_up_confirmation() {
    return pake_proof(std::string(32, '\x5a'));
}
// A stranger's guess sent as the message of the password alone (w'·M, no
// random part), then after the reply the given follow-up or nothing.
Script password_alone(std::string guess, std::optional<Message> follow_up) {
    // Differs from pake_then in the message: it depends on the guess alone, so the table can run
    // the same steps with a right and a wrong guess and demand the same outcome.
    return [guess, follow_up](testsupport::ScriptedController& c) -> asio::awaitable<void> {
        (void)co_await c.greet(std::nullopt);
        (void)co_await c.send(pake_proof(testsupport::password_only_message('A', guess)));
        auto reply = co_await c.receive(kAnswer);
        EXPECT_TRUE(reply.ok() && reply->has_auth_result() && reply->auth_result().has_pake_reply());
        if (follow_up) (void)co_await c.send(*follow_up);
    };
}

// The limit a case's opening waits out before it gives up, for the cases that
// end so.
std::optional<std::chrono::milliseconds> limit_reached(const Refusal& c, const Timings& t) {
    // The choice hangs on the error text of the row. If one of these texts changes in the table it
    // must change here too, or the limit is not expired and the session is left waiting for it.
    if (c.error == "Zeitüberschreitung: kein Control-Stream") return t.control_stream;
    if (c.error == "Zeitüberschreitung: Hello") return t.hello;
    if (c.error == "Zeitüberschreitung: AuthProof") return t.auth_proof;
    if (c.error == "Zeitüberschreitung: PAKE-Bestätigung") return t.pake_confirmation;
    // Matched by name because the session ends with the same error as when the owner denies, so
    // the text cannot tell the two rows apart.
    if (std::string_view(c.name) == "owner does not answer") return t.owner_decision;
    // Every other row ends through something the controller or the owner does, so no time has to
    // pass.
    return std::nullopt;
}

// Joins the fixture with the table: the single test body below runs once for each row, with a
// fresh fixture every time.
class Refusals : public ControlledOpeningTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, ControllerIsToldTheRefusalAndTheSessionEndsWithItsOwnError) {
    const Refusal& c = GetParam();
    const std::string name = c.name;
    if (c.password_set) set_password("geheim");
    // Deny is the answer unless a row needs another. A row that never gets as far as asking the
    // owner is not affected by it.
    access_->answer(ScriptedAccessHandler::Answer::Deny);
    if (name == "owner does not answer") access_->answer(ScriptedAccessHandler::Answer::Never);
    // The owner agrees, but the capturer then fails to open. The controller must read that error
    // in place of a grant, so capture has to be opened before Granted is sent.
    if (name == "capture fails after approval") {
        access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
        backend_->fail_open_capturer(remote::CaptureError::failed("kein Monitor gefunden"));
    }

    run([&]() -> asio::awaitable<void> {
        // Four earlier failures: one more counted failure locks the key.
        auto s = co_await start([&](testsupport::DevicePair& pair) {
            const auto now = security::Lockout::Clock::now();
            // Failures are stored by key, so they can only be recorded once the pair exists. Five
            // lock the key from the start. Four leave it open but one step from the lock, which
            // makes a single further failure visible.
            for (int i = 0; i < (c.locked_out ? 5 : 4); ++i)
                lockout_->record_failure(pair.controller_key.public_key(), now);
        });
        // The script runs to its end before any limit is expired, so that the session stands in
        // the phase whose limit the row is about.
        co_await c.script(*s->controller);
        if (const auto limit = limit_reached(c, context_.timings)) co_await expire(*limit);
        auto result = co_await s->result();
        // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow.
        // Inside these lambdas the CO_ variants are needed wherever the test cannot go on after a
        // failure.
        CO_ASSERT_FALSE(result.ok());
        const std::string ended_with = result.error().message();
        // rfind with position 0 only matches at the very start. For "Netzwerk: Verbindung beendet:
        // " whatever the transport adds after the colon is accepted.
        if (c.error_is_prefix) {
            EXPECT_EQ(ended_with.rfind(c.error, 0), 0u) << ended_with;
        } else {
            EXPECT_EQ(ended_with, c.error);
        }

        // The caller closes the connection after a failed opening. A refusal
        // is read before that close, which would drop what the transport had
        // not sent yet (a loaded run can leave it unsent); where nothing is to
        // be told, the close comes first, so only what was sent before counts.
        const bool told_nothing = c.wire.empty();
        if (told_nothing) net::close_connection(s->pair.controlled.connection, "test");
        // Where silence is expected the connection is already closed, so one second is enough.
        // Where an answer is due the long guard applies, which costs nothing when the answer
        // comes.
        auto m = co_await s->controller->receive(told_nothing ? 1s : kAnswer);
        if (!told_nothing) net::close_connection(s->pair.controlled.connection, "test");
        // The text holds the seconds left, which depend on how far the clock has moved since the
        // failures were recorded, so both neighbouring values are accepted.
        if (c.locked_out) {
            // 30 s lock, taken a moment ago.
            EXPECT_TRUE(told(m) == "Error 6: gesperrt für 29 s" || told(m) == "Error 6: gesperrt für 30 s")
                << told(m);
        } else {
            EXPECT_EQ(told(m), c.wire);
        }
        const bool locked =
            lockout_->remaining(s->pair.controller_key.public_key(), security::Lockout::Clock::now()).has_value();
        // Four earlier failures plus a counted one make five, so the key is locked. Four and
        // nothing more leave it open. A locked_out row began with five and is locked either way.
        // The check works in both directions: a refusal that wrongly counts fails the test too.
        EXPECT_EQ(locked, c.failure_counted || c.locked_out);
    });
}

Message account_proof() {
    return proof([](protocol::AuthProof& p) { p.mutable_account()->set_account_id("x"); });
}
Message resume_proof() {
    return proof([](protocol::AuthProof& p) { p.set_resume_token(std::string(32, 'r')); });
}
// The field is set, but to false. The session must not take its mere presence for a request: the
// row expects the same refusal as for an unsupported proof, and the owner is not asked.
Message approval_false() {
    return proof([](protocol::AuthProof& p) { p.set_request_approval(false); });
}
// Seven bytes that are no SPAKE2 message. Without a password set the refusal is "Kein Passwort
// gesetzt", with one it is a failed proof, so the same bytes serve both rows.
Message unusable_pake() {
    return proof([](protocol::AuthProof& p) { p.set_pake("zu kurz"); });
}

// The same sentence appears twice in a row: after "Bye 1: " on the wire and after
// "Protokollfehler: " in the session's own error. The argument is the peer's version as text, or
// "keine Version" when the Hello had none.
std::string mismatch(const char* peer) {
    return std::string("Protokoll inkompatibel: dieses Gerät spricht 1.0, die Gegenstelle ") + peer +
           ". Bitte KESTAVON auf beiden Geräten aktualisieren.";
}

// The columns follow the order of the fields in Refusal. A new row that ends by running out of
// time also needs a match in limit_reached, and a new name must stay unique once its punctuation
// is replaced.
const Refusal kRefusals[] = {
    {"no control stream", false, false, nothing, "", "Zeitüberschreitung: kein Control-Stream", false},
    {"connection closed before the control stream", false, false, hang_up, "", "Netzwerk: Verbindung beendet: ",
     false, true},
    {"half a Hello", false, false, open_only, "", "Zeitüberschreitung: Hello", false},
    {"stream finished before Hello", false, false, open_and_finish, "", "Netzwerk: Stream geschlossen", false},
    {"Ping instead of Hello", false, false,
     [](testsupport::ScriptedController& c) -> asio::awaitable<void> {
         // A whole frame of the wrong kind ends the opening at once, so this row has no limit to
         // wait for, unlike the half frame of open_only, which leaves the session waiting for the
         // rest.
         co_await c.open();
         (void)co_await c.send(testsupport::ping(1, std::nullopt));
     },
     "", "Protokollfehler: Hello erwartet", false},
    {"version 2.0", false, false, hello_with(version(2, 0)), "Bye 1: " + mismatch("2.0"),
     "Protokollfehler: " + mismatch("2.0"), false},
    {"no version", false, false, hello_with(std::nullopt), "Bye 1: " + mismatch("keine Version"),
     "Protokollfehler: " + mismatch("keine Version"), false},
    {"locked out asking for approval", false, true, greet, "gesperrt",
     "Zugriff abgelehnt (AuthLocked): Zu viele Fehlversuche", false},
    {"no AuthProof", false, false, greet, "", "Zeitüberschreitung: AuthProof", false},
    {"stream finished before AuthProof", false, false, then_finish(greet), "", "Netzwerk: Stream geschlossen",
     false},
    {"Ping instead of AuthProof", false, false, greet_then(testsupport::ping(1, std::nullopt)), "",
     "Protokollfehler: AuthProof erwartet", false},
    {"approval false", false, false, greet_then(approval_false()), "Error 14: Nachweisart nicht unterstützt",
     "Zugriff abgelehnt (NotSupported): Nachweisart", false},
    {"account proof", false, false, greet_then(account_proof()), "Error 14: Nachweisart nicht unterstützt",
     "Zugriff abgelehnt (NotSupported): Nachweisart", false},
    {"resume token", false, false, greet_then(resume_proof()), "Error 14: Nachweisart nicht unterstützt",
     "Zugriff abgelehnt (NotSupported): Nachweisart", false},
    {"empty proof", false, false, greet_then(proof([](protocol::AuthProof&) {})),
     "Error 14: Nachweisart nicht unterstützt", "Zugriff abgelehnt (NotSupported): Nachweisart", false},
    {"password without one set", false, false, greet_then(unusable_pake()), "Error 5: Kein Passwort gesetzt",
     "Zugriff abgelehnt (AuthFailed): kein Passwort konfiguriert", false},
    {"unusable SPAKE2 message", true, false, greet_then(unusable_pake()), "other", "Passwortnachweis fehlgeschlagen",
     false},
    {"neutral element as the SPAKE2 message", true, false,
     greet_then(pake_proof(testsupport::neutral_element_message('A'))), "other", "Passwortnachweis fehlgeschlagen",
     false},
    {"SPAKE2 message with our own side letter", true, false,
     greet_then(pake_proof(testsupport::password_only_message('B', "geheim"))), "other",
     "Passwortnachweis fehlgeschlagen", false},
    // Once the controller has our reply, every end but a right confirmation
    // costs a failure: else hanging up would test a guess for free.
    {"no confirmation", true, false, pake_then(std::nullopt), "", "Zeitüberschreitung: PAKE-Bestätigung", true},
    {"stream finished before the confirmation", true, false, then_finish(pake_then(std::nullopt)), "",
     "Netzwerk: Stream geschlossen", true},
    {"Ping instead of the confirmation", true, false, pake_then(testsupport::ping(1, std::nullopt)), "",
     "Protokollfehler: PAKE-Bestätigung erwartet", true},
    {"wrong password", true, false, wrong_password, "", "Zugriff abgelehnt (AuthFailed): Passwort falsch", true},
    // The message of a guessed password alone: a right guess ends exactly as
    // a wrong one, whatever the stranger does next.
    {"password alone, right guess, made-up confirmation", true, false,
     password_alone("geheim", made_up_confirmation()), "Error 5: Passwort falsch",
     "Zugriff abgelehnt (AuthFailed): Passwort falsch", true},
    {"password alone, wrong guess, made-up confirmation", true, false,
     password_alone("falsch", made_up_confirmation()), "Error 5: Passwort falsch",
     "Zugriff abgelehnt (AuthFailed): Passwort falsch", true},
    {"password alone, right guess, no confirmation", true, false, password_alone("geheim", std::nullopt), "",
     "Zeitüberschreitung: PAKE-Bestätigung", true},
    {"password alone, wrong guess, no confirmation", true, false, password_alone("falsch", std::nullopt), "",
     "Zeitüberschreitung: PAKE-Bestätigung", true},
    {"password alone, right guess, hang-up", true, false, then_finish(password_alone("geheim", std::nullopt)), "",
     "Netzwerk: Stream geschlossen", true},
    {"password alone, right guess, empty confirmation", true, false, password_alone("geheim", pake_proof("")),
     "Error 5: Passwort falsch", "Zugriff abgelehnt (AuthFailed): Passwort falsch", true},
    {"owner denies", false, false, greet_then(testsupport::approval_request()), "Error 12: Zugriff abgelehnt",
     "Zugriff abgelehnt (RejectedByUser): Benutzer hat abgelehnt", false},
    {"owner does not answer", false, false, greet_then(testsupport::approval_request()), "Error 12: Zugriff abgelehnt",
     "Zugriff abgelehnt (RejectedByUser): Benutzer hat abgelehnt", false},
    {"capture fails after approval", false, false, greet_then(testsupport::approval_request()),
     "Error 11: Bildschirmaufnahme: Aufnahme fehlgeschlagen: kein Monitor gefunden",
     "Bildschirmaufnahme: Aufnahme fehlgeschlagen: kein Monitor gefunden", false},
};
// GoogleTest allows only letters, digits and underscores in these names, and they must be unique.
// "version 2.0" becomes "version_2_0", so two rows that differ in punctuation alone would clash.
INSTANTIATE_TEST_SUITE_P(Opening, Refusals, ::testing::ValuesIn(kRefusals), [](const auto& info) {
    std::string n = info.param.name;
    // The cast to unsigned char is needed because isalnum is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Copies the repeated field into a vector, so that it can be compared with a plain list of numbers
// in one step, order included.
std::vector<std::int32_t> methods(const protocol::HelloAck& ack) {
    return {ack.accepted_methods().begin(), ack.accepted_methods().end()};
}

TEST_F(ControlledOpeningTest, RightPasswordGrantsEverythingAndClearsTheFailures) {
    set_password("geheim");
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start([&](testsupport::DevicePair& pair) {
            // Four is the most a key can have without being locked. The session must still let it
            // in, and the grant must wipe all four.
            for (int i = 0; i < 4; ++i)
                lockout_->record_failure(pair.controller_key.public_key(), security::Lockout::Clock::now());
        });
        const protocol::HelloAck ack = co_await s->controller->greet(std::nullopt);
        EXPECT_EQ(methods(ack), (std::vector<std::int32_t>{2, 4}));
        EXPECT_EQ(ack.protocol_version().major(), 1u);
        EXPECT_EQ(ack.protocol_version().minor(), 0u);
        EXPECT_EQ(std::vector<std::string>(ack.capabilities().begin(), ack.capabilities().end()),
                  (std::vector<std::string>{"h264", "multi-monitor"}));
        EXPECT_EQ(ack.nonce().size(), 32u);

        // greet came first because the proof is only accepted after Hello and HelloAck. The last
        // message of the exchange is the verdict, here a grant.
        auto r = co_await s->controller->prove_password("geheim", false);
        CO_ASSERT_TRUE(r.last.has_auth_result() && r.last.auth_result().has_granted());
        // The proof goes both ways: the controller has also checked the confirmation that this
        // device sent back, so it knows that this side holds the password too.
        EXPECT_TRUE(r.confirmation_verified);
        const protocol::Granted& g = r.last.auth_result().granted();
        // Protobuf messages have no equality operator, so the serialized bytes are compared. One
        // flag missing or one too many changes them.
        EXPECT_EQ(g.permissions().SerializeAsString(), []() {
            protocol::Permissions p;
            p.set_remote_control(true);
            p.set_clipboard(true);
            p.set_file_transfer(true);
            p.set_audio(true);
            p.set_restart(true);
            p.set_shutdown(true);
            return p.SerializeAsString();
        }());
        EXPECT_EQ(g.resume_token().size(), 32u);
        CO_ASSERT_EQ(g.monitors_size(), 1);
        EXPECT_EQ(g.monitors(0).name(), "FAKE-1");
        EXPECT_EQ(g.monitors(0).width(), 1920u);
        EXPECT_TRUE(g.monitors(0).primary());

        // Failures were cleared: four more do not lock the key yet.
        const auto key = s->pair.controller_key.public_key();
        // Had the grant not cleared the first four, these would bring the total to eight, well
        // past the five that lock a key.
        for (int i = 0; i < 4; ++i) lockout_->record_failure(key, security::Lockout::Clock::now());
        EXPECT_FALSE(lockout_->remaining(key, security::Lockout::Clock::now()));

        (void)co_await s->controller->send(testsupport::bye(0, ""));
        auto result = co_await s->result();
        // The streamed text is only evaluated when the expectation fails, so error() is not called
        // on a result that is fine.
        EXPECT_TRUE(result.ok()) << result.error().message();
        const auto events = s->events_so_far();
        // Guards the two index accesses below. More events may follow, but the first two must be
        // Authenticating and then Active, in this order.
        CO_ASSERT_TRUE(events.size() >= 2u);
        EXPECT_EQ(events[0], SessionEvent(event::State{state::Authenticating{}}));
        EXPECT_EQ(events[1], SessionEvent(event::State{state::Active{ConnectionPath::Lan}}));
    });
}

TEST_F(ControlledOpeningTest, WithoutPasswordOnlyApprovalIsOfferedAndAPasswordSetLaterIsNotSeen) {
    run([&]() -> asio::awaitable<void> {
        // The order is the point of the test: the session is started while no password is set, and
        // only then is one set. Swapped, the HelloAck would offer 2 as well as 4.
        auto s = co_await start();
        // The session took its copy when it was registered.
        set_password("spaeter");
        const protocol::HelloAck ack = co_await s->controller->greet(std::nullopt);
        EXPECT_EQ(methods(ack), (std::vector<std::int32_t>{4}));
        // The controller sends no proof, so the session would go on waiting. Expiring the limit
        // ends it, and the result can be collected before the fixture goes away.
        co_await expire(context_.timings.auth_proof);
        (void)co_await s->result();
    });
}

TEST_F(ControlledOpeningTest, HelloOfALaterMinorVersionIsAccepted) {
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        co_await s->controller->open();
        // Version 1.7 has to be accepted where the table has 2.0 refused: a higher minor number
        // must not be treated like another major one.
        auto answer = co_await s->controller->hello(version(1, 7), std::nullopt);
        CO_ASSERT_TRUE(answer.ok() && answer->has_hello_ack());
        (void)co_await s->controller->send(testsupport::approval_request());
        auto granted = co_await s->controller->receive(kAnswer);
        CO_ASSERT_TRUE(granted.ok() && granted->has_auth_result() && granted->auth_result().has_granted());
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        auto result = co_await s->result();
        EXPECT_TRUE(result.ok()) << result.error().message();
    });
}

TEST_F(ControlledOpeningTest, ApprovalGrantsTheOwnersFlagsUnchanged) {
    set_password("geheim");  // a password set does not stop a controller asking the owner
    // View-only with restart and shutdown: no injector is opened.
    protocol::Permissions chosen = permissions(false, true, true, true, true);
    // The handler returns exactly this set, and the grant is compared with it below, so a flag
    // that the session adds or drops on its own shows up.
    access_->answer(ScriptedAccessHandler::Answer::Allow, chosen);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        auto granted = co_await s->controller->receive(kAnswer);
        CO_ASSERT_TRUE(granted.ok() && granted->has_auth_result() && granted->auth_result().has_granted());
        // Compared as bytes, like the permissions of the password path. The set here differs from
        // the one a password grants, so a session that handed out the full set would fail.
        EXPECT_EQ(granted->auth_result().granted().permissions().SerializeAsString(), chosen.SerializeAsString());
        // No SPAKE2 exchange took place, so there is nothing to confirm and the field must stay
        // empty.
        EXPECT_TRUE(granted->auth_result().granted().pake_confirmation().empty());
        // Counted while the session is still active, before the Bye: the screen is captured, but
        // without remote control nothing may be open that can inject input.
        EXPECT_EQ(backend_->injectors_open(), 0);
        EXPECT_EQ(backend_->capturers_open(), 1);
        (void)co_await s->controller->send(testsupport::bye(3, "egal"));
        auto result = co_await s->result();
        EXPECT_TRUE(result.ok());
    });
}

// A stranger that asks and goes away: its request leaves the owner's screen
// when its connection ends, not when the owner's time to decide runs out
// (that limit never runs out here: the clock stands still).
TEST_F(ControlledOpeningTest, ARequestEndsWhenItsControllerLeaves) {
    access_->answer(ScriptedAccessHandler::Answer::Never);
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        // The request must really be waiting for the owner before the connection is closed. Closed
        // earlier, the session would end in an earlier phase and the test would say nothing about
        // withdrawing a request.
        CO_ASSERT_TRUE(co_await access_->until_waiting(1, 10s));
        net::close_connection(s->pair.controller.connection, "weg");
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        // Only the kind is compared, because the transport words the rest of the message.
        EXPECT_EQ(result.error().kind(), SessionError::Kind::Network) << result.error().message();
        EXPECT_EQ(access_->waiting(), 0) << "the owner's decision is still awaited";
    });
}

TEST_F(ControlledOpeningTest, InjectorThatCannotBeOpenedEndsTheSessionAfterGranted) {
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
    // The first permission is the one that calls for an injector, so with it granted this prepared
    // failure is reached.
    backend_->fail_open_injector(remote::InputError::not_implemented());
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        // Granted still arrives, since the injector is opened after it. This is where a failing
        // injector differs from a failing capturer, which turns the grant into an error.
        auto granted = co_await s->controller->receive(kAnswer);
        EXPECT_TRUE(granted.ok() && granted->has_auth_result() && granted->auth_result().has_granted());
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Eingabe: Eingabe-Injektion auf dieser Plattform noch nicht implementiert");
    });
}

// Who the owner is told is asking, and who the log says the session is with.
struct RequestCase {
    const char* name;
    std::optional<protocol::DeviceInfo> hello_device;
    // When set, it replaces the Hello's description as a whole and is not merged with it. In
    // "vouched without an ID" the Hello claims 100000009, yet the request must carry no ID.
    std::optional<protocol::DeviceInfo> vouched;
    bool want_id;
    // Only compared when want_id is true. Otherwise the test just checks that the request has no
    // ID, and the 0 in the table is a filler.
    std::uint64_t id;
    std::string name_shown;
    // Differs from name_shown only without any description: the owner then sees an empty name and
    // the log has "?". A description with an empty name stays empty in both.
    std::string name_logged;
};

// Without an ID the submessage is never touched, so has_id() stays false. Setting it to 0 would be
// something else: an ID that is present.
protocol::DeviceInfo device(std::optional<std::uint64_t> id, std::string name) {
    protocol::DeviceInfo d;
    if (id) d.mutable_id()->set_value(*id);
    d.set_name(std::move(name));
    d.set_os(2);
    d.set_core_version("0.1.0");
    return d;
}

TEST_F(ControlledOpeningTest, AccessRequestNamesThePeerAsFarAsItCanBeTrusted) {
    std::string umlauts;
    // 70 letters of two bytes make 140 bytes. The limit counts characters, so 64 of them remain,
    // which are 128 bytes. A cut at 64 bytes would leave just 32 letters, and a cut at an odd byte
    // would split one.
    for (int i = 0; i < 70; ++i) umlauts += "ä";  // two bytes each
    // As long as a control frame allows, with room for the rest of the Hello.
    const std::string huge((1 << 20) - 256, 'x');
    // The two long names go together: "ä" shows that characters are counted and not bytes, and the
    // name of nearly a megabyte shows that the cut also holds for the largest input that a frame
    // can carry.
    const RequestCase cases[] = {
        {"Hello's own description", device(100000009, "Laptop"), std::nullopt, true, 100000009, "Laptop", "Laptop"},
        {"no description at all", std::nullopt, std::nullopt, false, 0, "", "?"},
        {"a description with an empty name", device(100000009, ""), std::nullopt, true, 100000009, "", ""},
        {"vouched for by the core", device(100000009, "Ich bin die Bank"), device(123456782, "Laptop von Anna"),
         true, 123456782, "Laptop von Anna", "Laptop von Anna"},
        {"vouched without an ID", device(100000009, "Laptop"), device(std::nullopt, "Anna"), false, 0, "Anna",
         "Anna"},
        {"long name cut to 64 characters", device(std::nullopt, umlauts), std::nullopt, false, 0,
         umlauts.substr(0, 128), umlauts.substr(0, 128)},
        {"a megabyte of name", device(std::nullopt, huge), std::nullopt, false, 0, huge.substr(0, 64),
         huge.substr(0, 64)},
    };
    // The access handler is shared by all cases and keeps the requests of each, so the expected
    // number grows by one with every run.
    std::size_t asked = 0;
    for (const RequestCase& c : cases) {
        // Allowed, so that the session is announced in the log.
        access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));
        // Has to be set before start, and it is assigned in every case: an empty value also
        // removes what the case before left in the shared context.
        context_.vouched_peer = c.vouched;
        // Created anew for each case, so that a line logged by an earlier session cannot satisfy
        // the search below.
        testsupport::LogCapture log("kestavon_session::controlled");
        run([&]() -> asio::awaitable<void> {
            auto s = co_await start();
            co_await s->controller->open();
            (void)co_await s->controller->hello(protocol::own_version(), c.hello_device);
            (void)co_await s->controller->send(testsupport::approval_request());
            auto granted = co_await s->controller->receive(kAnswer);
            EXPECT_TRUE(granted.ok() && granted->has_auth_result() && granted->auth_result().has_granted())
                << c.name;
            (void)co_await s->controller->send(testsupport::bye(0, ""));
            (void)co_await s->result();
            // The text after the name is part of the search, so a name that was not cut, or cut
            // too late, does not match.
            EXPECT_NE(log.text().find("info Session aktiv (kontrolliert) peer=" + c.name_logged + " path=Lan\n"),
                      std::string::npos)
                << c.name << ": " << log.text().substr(0, 300);
            auto requests = access_->requests();
            // asked is raised inside the macro, which evaluates its arguments once. The assertion
            // after it uses the raised value and guards the call of back().
            EXPECT_EQ(requests.size(), ++asked) << c.name;
            CO_ASSERT_EQ(requests.size(), asked);
            const session::AccessRequest& r = requests.back();
            EXPECT_EQ(r.peer.has_id(), c.want_id) << c.name;
            if (c.want_id) {
                EXPECT_EQ(r.peer.id().value(), c.id) << c.name;
            }
            EXPECT_EQ(r.peer.name(), c.name_shown) << c.name;
            // The key and its fingerprint must come from the connection itself in every case,
            // whatever the Hello claims and also when the core vouches for the peer.
            EXPECT_EQ(r.peer_key, s->pair.controller_key.public_key()) << c.name;
            EXPECT_EQ(r.fingerprint, identity::fingerprint_text(s->pair.controller_key.public_key())) << c.name;
            EXPECT_EQ(r.path, 1) << c.name;  // loopback counts as LAN
            EXPECT_LE(r.request_id, session::kMaxAccessRequestId) << c.name;
        });
    }
}

// Shown as "Error 6: gesperrt" whatever the seconds.
std::string told_roughly(const rt::Result<Message, net::NetError>& m) {
    const std::string t = told(m);
    // The seconds are cut off, because several answers are compared as a list and the time left
    // may differ from one to the next.
    if (t.rfind("Error 6: gesperrt für ", 0) == 0) return "Error 6: gesperrt";
    // told() has only "other" for a grant. Reading m here is allowed because "other" is never
    // returned for a failed receive.
    if (t == "other" && m->has_auth_result() && m->auth_result().has_granted()) return "Granted";
    return t;
}

// Strangers that are all greeted before any of them has failed, so that each
// passed the lock check after HelloAck, and that then send wrong
// confirmations one after another: the lock is checked again with each
// confirmation, so the 20th failure in total stops all that follow.
TEST_F(ControlledOpeningTest, ParallelStrangersGetNoMoreVerdictsThanTheGlobalThreshold) {
    set_password("geheim");
    // All of them wait for their confirmation at once, also on a loaded machine.
    context_.timings.pake_confirmation = 30s;
    // Must be above the 20 failures that lock everyone, so that some sessions are left to meet the
    // lock: here ten.
    constexpr int kSessions = 30;
    run([&]() -> asio::awaitable<void> {
        std::vector<std::unique_ptr<Session>> sessions;
        // The first round brings every session as far as the wait for its confirmation, and no
        // failure is counted yet. Awaiting a result in here would let failures in before the later
        // greetings, and the lock would already stop those at the start.
        for (int i = 0; i < kSessions; ++i) {
            auto s = co_await start();
            (void)co_await s->controller->greet(std::nullopt);
            (void)co_await s->controller->send(pake_proof(testsupport::password_only_message('A', "falsch")));
            auto reply = co_await s->controller->receive(5s);
            CO_ASSERT_TRUE(reply.ok() && reply->has_auth_result() && reply->auth_result().has_pake_reply());
            sessions.push_back(std::move(s));
        }
        std::vector<std::string> answers;
        // One after another, each with its result awaited before the next confirmation goes out.
        // That keeps the failures in step with the index, so the expected list has a fixed order.
        for (auto& s : sessions) {
            (void)co_await s->controller->send(made_up_confirmation());
            answers.push_back(told_roughly(co_await s->controller->receive(5s)));
            (void)co_await s->result();
        }
        // Sessions 0 to 19 get a verdict, and the failure of session 19 is the 20th. The resize
        // fills up to 30, so sessions 20 to 29 expect the lock. With one key for all of them the
        // lock would come after five, so the list also relies on each session having its own.
        std::vector<std::string> expected(20, "Error 5: Passwort falsch");
        expected.resize(kSessions, "Error 6: gesperrt");
        EXPECT_EQ(answers, expected);
        // The refusals under the lock were not counted: the first duration.
        identity::PublicKey stranger{};
        // A key that has never failed. If time is left even for this one, the lock applies to
        // everybody and not just to the keys that failed.
        stranger.fill(0x77);
        const auto left = lockout_->remaining(stranger, security::Lockout::Clock::now());
        CO_ASSERT_TRUE(left.has_value());
        // A longer time would mean that the ten refusals had been counted on top and had raised
        // the duration.
        EXPECT_LE(*left, std::chrono::seconds(30));
    });
}

// Who gets in while strangers' 36 failures lock every peer for 24 hours.
struct SparedCase {
    const char* name;
    // Marks the key as remembered before the session begins. It spares the key the lock caused by
    // others, but not the one caused by its own failures.
    bool proven;           // the key proved the password here before
    int own_failures;      // failures of the key itself
    // A null pointer chooses the path over the owner, so the same table covers both ways in.
    const char* password;  // none: asks the owner, who allows
    std::string answer;
};

TEST_F(ControlledOpeningTest, KeysThatProvedThePasswordBeforeAreSparedTheGlobalLockOnly) {
    const SparedCase cases[] = {
        {"proven key, right password", true, 0, "geheim", "Granted"},
        {"proven key, asking the owner", true, 0, nullptr, "Granted"},
        {"proven key, wrong password", true, 0, "falsch", "Error 5: Passwort falsch"},
        {"proven key locked on its own", true, 5, "geheim", "Error 6: gesperrt"},
        {"new key, right password", false, 0, "geheim", "Error 6: gesperrt"},
        {"new key, asking the owner", false, 0, nullptr, "Error 6: gesperrt"},
    };
    set_password("geheim");
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));
    auto store = std::make_shared<identity::VolatileKeyStore>();
    for (const SparedCase& c : cases) {
        // Each case needs a lockout without history. The fixture's pointer and the one in the
        // context must be the same object, or the failures recorded here would not be those the
        // session looks at.
        lockout_ = std::make_shared<security::Lockout>();
        context_.lockout = lockout_;
        context_.proven_keys = std::make_shared<security::ProvenPeerKeys>(store);
        const auto now = security::Lockout::Clock::now();
        // Each failure comes from a different key, made distinct by its first byte, so no single
        // key reaches five. What locks is the total alone.
        for (int i = 0; i < 36; ++i) {
            identity::PublicKey stranger{};
            stranger[0] = static_cast<std::uint8_t>(i);
            lockout_->record_failure(stranger, now);
        }
        run([&]() -> asio::awaitable<void> {
            auto s = co_await start([&](testsupport::DevicePair& pair) {
                const auto key = pair.controller_key.public_key();
                // The controller's key is only known once start has made the pair, which is why
                // this is done in the callback and not next to the strangers above.
                if (c.proven) {
                    EXPECT_TRUE(context_.proven_keys->remember(key));
                }
                // Five failures lock the key on its own account. The case that uses them shows
                // that having proven the password does not lift that lock, even with the right
                // password.
                for (int i = 0; i < c.own_failures; ++i) lockout_->record_failure(key, now);
            });
            (void)co_await s->controller->greet(std::nullopt);
            // A Result cannot be empty, so it starts as an error. Both branches replace it. If one
            // did not, told_roughly would give "" and the comparison would fail.
            rt::Result<Message, net::NetError> answer = rt::err(net::NetError::timeout("keine Antwort"));
            if (c.password) {
                answer = (co_await s->controller->prove_password(c.password, false)).last;
            } else {
                (void)co_await s->controller->send(testsupport::approval_request());
                answer = co_await s->controller->receive(kAnswer);
            }
            EXPECT_EQ(told_roughly(answer), c.answer) << c.name;
            // Only a granted session is still running at this point and needs a Bye to end. A
            // refused one has already ended by itself.
            if (c.answer == "Granted") (void)co_await s->controller->send(testsupport::bye(0, ""));
            (void)co_await s->result();
        });
    }
}

TEST_F(ControlledOpeningTest, ARightPasswordIsRememberedAsProvenAndAWrongOneIsNot) {
    set_password("geheim");
    auto store = std::make_shared<identity::VolatileKeyStore>();
    context_.proven_keys = std::make_shared<security::ProvenPeerKeys>(store);
    // Both runs share one store. The wrong password must leave nothing in it, and the right one
    // must add the key of its own connection.
    for (const char* password : {"falsch", "geheim"}) {
        run([&]() -> asio::awaitable<void> {
            auto s = co_await start();
            (void)co_await s->controller->greet(std::nullopt);
            auto r = co_await s->controller->prove_password(password, false);
            const bool granted = r.last.has_auth_result() && r.last.auth_result().has_granted();
            EXPECT_EQ(granted, std::string_view(password) == "geheim");
            if (granted) (void)co_await s->controller->send(testsupport::bye(0, ""));
            (void)co_await s->result();
            const auto key = s->pair.controller_key.public_key();
            EXPECT_EQ(context_.proven_keys->contains(key), granted) << password;
            // A second object built over the same store only knows what was written there. This
            // shows that the key was stored and not just kept in the memory of the first object.
            EXPECT_EQ(security::ProvenPeerKeys(store).contains(key), granted) << password << ", read anew";
        });
    }
}

// A Hello's device ID is the controller's claim; the request calls it
// confirmed only where this device's record for that ID names the key the
// connection authenticated (or the core vouched for the peer).
TEST_F(ControlledOpeningTest, AccessRequestConfirmsAClaimedIdOnlyByTheKeyOnRecord) {
    // What the lookup of a claimed ID gives: no lookup function at all, a function that finds
    // nothing, the key this connection authenticated with, or the key of another device.
    enum class Record { NoTable, Nothing, ConnectionKey, ForeignKey };
    struct Case {
        const char* name;
        std::optional<protocol::DeviceInfo> hello_device;
        Record record;
        bool vouched;
        bool want_confirmed;
    };
    // A properly generated key, so the case fails to confirm because the keys differ and not
    // because the recorded one is malformed.
    const identity::PublicKey foreign = identity::DeviceKey::generate().public_key();
    const Case cases[] = {
        {"no table to look in", device(123456782, "Erika (Buero-PC)"), Record::NoTable, false, false},
        {"nothing on record for the ID", device(123456782, "Erika (Buero-PC)"), Record::Nothing, false,
         false},
        {"the ID's key is another device's", device(123456782, "Erika (Buero-PC)"), Record::ForeignKey, false,
         false},
        {"the ID's key is the connection's", device(123456782, "Erika"), Record::ConnectionKey, false, true},
        {"no ID claimed", device(std::nullopt, "Erika"), Record::ConnectionKey, false, false},
        {"no description at all", std::nullopt, Record::ConnectionKey, false, false},
        {"vouched for by the core", device(100000009, "Ich bin die Bank"), Record::Nothing, true, true},
    };
    for (const Case& c : cases) {
        access_->answer(ScriptedAccessHandler::Answer::Deny);
        // The context outlives the case, so a peer vouched for earlier must be removed before the
        // next session starts.
        context_.vouched_peer.reset();
        if (c.vouched) context_.vouched_peer = device(123456782, "Laptop von Anna");
        // Shared ownership, because the lookup function stays in the context after this round of
        // the loop and still holds the list.
        auto looked = std::make_shared<std::vector<std::uint64_t>>();
        run([&]() -> asio::awaitable<void> {
            // The function is installed here because the genuine key only exists once the pair has
            // been made. Every branch of the switch assigns recorded_key, so nothing is carried
            // over from the case before.
            auto s = co_await start([&](testsupport::DevicePair& pair) {
                const identity::PublicKey genuine = pair.controller_key.public_key();
                switch (c.record) {
                    case Record::NoTable: context_.recorded_key = nullptr; break;
                    case Record::Nothing:
                        context_.recorded_key =
                            [looked](std::uint64_t id) -> std::optional<identity::PublicKey> {
                            looked->push_back(id);
                            return std::nullopt;
                        };
                        break;
                    case Record::ConnectionKey:
                    case Record::ForeignKey: {
                        // The two cases share one body and differ only in the key on record. That
                        // makes the comparison of keys the one thing that can decide between
                        // confirmed and not.
                        const identity::PublicKey on_record =
                            c.record == Record::ConnectionKey ? genuine : foreign;
                        context_.recorded_key = [looked, on_record](std::uint64_t id) {
                            looked->push_back(id);
                            // Just one ID is on record. Any other one gets an empty answer, as
                            // from a table that does not know the device.
                            return id == 123456782 ? std::optional(on_record) : std::nullopt;
                        };
                        break;
                    }
                }
            });
            co_await s->controller->open();
            (void)co_await s->controller->hello(protocol::own_version(), c.hello_device);
            (void)co_await s->controller->send(testsupport::approval_request());
            (void)co_await s->controller->receive(kAnswer);
            (void)co_await s->result();
        });
        auto requests = access_->requests();
        // Outside the coroutine the ordinary ASSERT may be used. It guards the calls of back()
        // below.
        ASSERT_FALSE(requests.empty()) << c.name;
        // The owner denies in every case, so the flag is judged by the request as it was shown,
        // before any decision.
        EXPECT_EQ(requests.back().peer_confirmed, c.want_confirmed) << c.name;
        // Only a claimed ID is looked up, and only that one.
        for (const std::uint64_t id : *looked) EXPECT_EQ(id, requests.back().peer.id().value()) << c.name;
    }
}

}  // namespace
}  // namespace kestavon::session::testing

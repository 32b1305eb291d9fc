/*
 * Checks the session registry from outside: ids, the JSON form of a summary, progress tracking,
 * and what commands, call signals and frame requests do for each kind of session. The tests enter
 * sessions that exist only as channel ends: the registry gets one end inside an entry, the test
 * keeps the other and plays the session with it. Dropping a kept receiver stands for a session
 * that has ended. Most steps run as coroutines on a small runtime, because the registry's session
 * operations are awaited.
 */
#include "service/session_registry.h"

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testsupport::run;
using session::SessionCommand;

// Leaves the phase at its default, which is Active, and the peer id and end unset. Tests that
// expect another phase must set it or attach a progress object.
SessionSummary summary_of(std::uint64_t id, SessionRole role) {
    SessionSummary s;
    s.id = id;
    s.role = role;
    s.peer_name = "Gerät " + std::to_string(id);
    s.path = session::ConnectionPath::Lan;
    s.started_at_ms = 1'700'000'000'000;
    return s;
}

// A controller session as the registry sees it: the handle's channels, with
// the session's own ends kept by the test.
struct FakeControllerSession {
    std::optional<rt::Receiver<SessionCommand>> commands;
    std::optional<rt::Sender<session::VideoFrame>> frames;
    session::SessionStop stop;

    // Builds fresh channels on each call and replaces the ends kept before, which closes the
    // earlier handle's channels. Call it once per entry.
    session::ControllerHandle handle() {
        auto [cmd_tx, cmd_rx] = rt::channel<SessionCommand>(session::COMMAND_CHANNEL_CAPACITY);
        auto [frame_tx, frame_rx] = rt::channel<session::VideoFrame>(session::FRAME_CHANNEL_CAPACITY);
        // The directions differ: commands flow to the session, so the test keeps the receiver,
        // while frames flow from it, so the test keeps the sender. Resetting either one later
        // closes that channel for the registry.
        commands.emplace(std::move(cmd_rx));
        frames.emplace(std::move(frame_tx));
        // The stop object is copied into the handle but shares its state with the member, which is
        // how a test sees that the registry asked the session to stop.
        session::ControllerHandle h{std::move(cmd_tx), std::move(frame_rx), {}, {}, session::ConnectionPath::Lan,
                                    stop};
        protocol::MonitorInfo m;
        m.set_name("FAKE-1");
        h.monitors.push_back(m);
        h.permissions.set_remote_control(true);
        return h;
    }
};

TEST(SessionRegistry, IdsCountFromOneAndEmptyListIsEmptyArray) {
    SessionRegistry registry;
    // Drawing an id needs no runtime and no entry; each call uses one up.
    EXPECT_EQ(registry.next_id(), 1u);
    EXPECT_EQ(registry.next_id(), 2u);
    EXPECT_EQ(registry.next_id(), 3u);
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto list = co_await registry.list_sessions();
        EXPECT_TRUE(list.empty());
        // Made an array explicitly: a default JSON value with nothing pushed into it would dump as
        // null instead of [].
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        for (const auto& s : list) j.push_back(to_json(s));
        EXPECT_EQ(j.dump(), "[]");
    });
}

TEST(SessionRegistry, SummaryJsonKeepsKeyOrderAndNulls) {
    // The same summary is changed step by step through the test, so each expected text also
    // carries the values set earlier.
    SessionSummary s = summary_of(7, SessionRole::Controlled);
    // Quotes must be escaped in the output, while the umlauts stay as plain UTF-8.
    s.peer_name = "Gerät \"Büro\"";
    // Comparing the whole dumped text pins the order of the keys as well as the values. Unset
    // optionals must appear as null and not be left out.
    EXPECT_EQ(
        to_json(s).dump(),
        R"({"id":7,"role":"controlled","peer_name":"Gerät \"Büro\"","peer_id":null,"peer_confirmed":false,)"
        R"("path":"lan",)"
        R"("started_at_ms":1700000000000,"state":"active","end":null})");
    s.role = SessionRole::Controller;
    s.peer_id = 123456782;
    s.peer_confirmed = true;
    // An unset path is written as null, and the negative start time below must survive as a signed
    // number.
    s.path.reset();
    s.started_at_ms = -5;
    EXPECT_EQ(
        to_json(s).dump(),
        R"({"id":7,"role":"controller","peer_name":"Gerät \"Büro\"","peer_id":123456782,"peer_confirmed":true,)"
        R"("path":null,)"
        R"("started_at_ms":-5,"state":"active","end":null})");
    // With an end present, the null turns into an object holding reason and detail, and the state
    // reads "ended".
    s.phase = SessionPhase::Ended;
    s.end = SessionEnd{session::EndReason::PeerRequest, "Gegenstelle: \"Tschüss\""};
    EXPECT_EQ(
        to_json(s).dump(),
        R"({"id":7,"role":"controller","peer_name":"Gerät \"Büro\"","peer_id":123456782,"peer_confirmed":true,)"
        R"("path":null,"started_at_ms":-5,"state":"ended",)"
        R"("end":{"reason":"peer_request","detail":"Gegenstelle: \"Tschüss\""}})");
    // The end is cleared together with the phase change, since only an ended session carries one.
    s.phase = SessionPhase::Opening;
    s.end.reset();
    EXPECT_EQ(to_json(s)["state"], "opening");
}

// What the registry reports about a session after a run of its events.
TEST(SessionProgress, FollowsTheSessionsEventsToItsEnd) {
    using session::EndReason;
    using session::SessionEvent;
    namespace ev = session::event;
    namespace st = session::state;
    const SessionEvent authenticating = ev::State{st::Authenticating{}};
    const SessionEvent active = ev::State{st::Active{session::ConnectionPath::Lan}};
    const SessionEvent reconnecting = ev::State{st::Reconnecting{}};
    // The closed state brings a reason without a text, while the closed event below brings both.
    // The table uses different reasons for the two, so it shows which one was kept.
    const SessionEvent closed_state = ev::State{st::Closed{EndReason::NetworkLost}};
    const SessionEvent closed = ev::Closed{EndReason::PeerRequest, "von der Gegenstelle beendet"};
    const SessionEvent waiting = ev::WaitingApproval{};
    // One run of events: the phase progress starts in, what it observes in order, and the phase
    // and end expected in the summary afterwards.
    struct Case {
        const char* name;
        SessionPhase start;
        std::vector<SessionEvent> events;
        SessionPhase phase;
        std::optional<SessionEnd> end;
    };
    // The rules covered are: only the active state moves Opening to Active; a reconnect leaves
    // Active alone; a closed state ends the session with an empty detail; a later closed event may
    // still replace that end; after a closed event nothing changes any more. For example,
    // closed_state then closed gives PeerRequest with its text, but closed then closed_state keeps
    // PeerRequest and not NetworkLost.
    const std::vector<Case> cases = {
        {"nothing happened yet", SessionPhase::Opening, {}, SessionPhase::Opening, std::nullopt},
        {"still proving",
         SessionPhase::Opening,
         {authenticating, waiting},
         SessionPhase::Opening,
         std::nullopt},
        {"granted", SessionPhase::Opening, {authenticating, active}, SessionPhase::Active, std::nullopt},
        {"a reconnect is not an end",
         SessionPhase::Active,
         {reconnecting},
         SessionPhase::Active,
         std::nullopt},
        {"ended before it ever ran",
         SessionPhase::Opening,
         {authenticating, closed},
         SessionPhase::Ended,
         SessionEnd{EndReason::PeerRequest, "von der Gegenstelle beendet"}},
        {"the closed state alone",
         SessionPhase::Active,
         {closed_state},
         SessionPhase::Ended,
         SessionEnd{EndReason::NetworkLost, ""}},
        {"the closed event's detail wins over the state before it",
         SessionPhase::Active,
         {closed_state, closed},
         SessionPhase::Ended,
         SessionEnd{EndReason::PeerRequest, "von der Gegenstelle beendet"}},
        {"nothing after the end revives it",
         SessionPhase::Active,
         {closed, active, closed_state, ev::Closed{EndReason::Error, "später"}},
         SessionPhase::Ended,
         SessionEnd{EndReason::PeerRequest, "von der Gegenstelle beendet"}},
        {"a state after a closed state does not revive it",
         SessionPhase::Active,
         {closed_state, active},
         SessionPhase::Ended,
         SessionEnd{EndReason::NetworkLost, ""}},
    };
    for (const auto& c : cases) {
        SessionProgress progress(c.start);
        for (const auto& e : c.events) progress.observe(e);
        // The summary comes in as Active with no end, so a case expecting Opening passes only if
        // apply overwrites the phase.
        SessionSummary s = summary_of(1, SessionRole::Controller);
        progress.apply(s);
        EXPECT_EQ(s.phase, c.phase) << c.name;
        EXPECT_EQ(s.end, c.end) << c.name;
    }
}

// The list and a single summary both read the entry's progress at the
// moment they are asked, not the summary it was entered with.
TEST(SessionRegistry, ListedSummariesCarryTheSessionsProgress) {
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        SessionRegistry registry;
        // Shared between the entry and the test: observing an event here changes what the registry
        // reports, with no further call to the registry.
        auto progress = std::make_shared<SessionProgress>(SessionPhase::Opening);
        auto [tx, rx] = rt::channel<session::CallSignal>(kCallSignalCapacity);
        // The summary handed in says Active while the progress says Opening, so the first check
        // below tells which of the two is used.
        co_await registry.insert(
            1, SessionEntry::for_controlled(summary_of(1, SessionRole::Controlled), tx, {}, progress));
        FakeControllerSession fake;
        co_await registry.insert(
            2, SessionEntry::for_controller(summary_of(2, SessionRole::Controller), fake.handle()));
        auto listed = co_await registry.list_sessions();
        // The CO_ASSERT macros replace the usual ASSERT ones in these bodies, because a coroutine
        // may not leave through a plain return statement.
        CO_ASSERT_EQ(listed.size(), 2u);
        EXPECT_EQ(listed[0].phase, SessionPhase::Opening);
        EXPECT_EQ(listed[1].phase, SessionPhase::Active);  // no progress: the summary's own

        progress->observe(session::event::State{session::state::Active{session::ConnectionPath::Lan}});
        EXPECT_EQ((co_await registry.summary(1))->phase, SessionPhase::Active);

        progress->observe(session::event::Closed{session::EndReason::AuthFailed, "Passwort falsch"});
        // Checked before it is dereferenced, since an unknown id yields no summary.
        auto ended = co_await registry.summary(1);
        CO_ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->phase, SessionPhase::Ended);
        EXPECT_EQ(ended->end, std::optional(SessionEnd{session::EndReason::AuthFailed, "Passwort falsch"}));
        // Both ways of asking must give the same result, including the end.
        EXPECT_EQ((co_await registry.list_sessions())[0], *ended);
    });
}

TEST(SessionRegistry, ControlledSessionTakesCallSignalsButNoCommandsOrFrames) {
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        SessionRegistry registry;
        auto [tx, rx] = rt::channel<session::CallSignal>(kCallSignalCapacity);
        // No progress object is passed here. The sender is copied, so the test's own tx stays open
        // and the closing further down can only come from the receiver.
        co_await registry.insert(1, SessionEntry::for_controlled(summary_of(1, SessionRole::Controlled), tx));

        session::SessionCommand cmd = session::command::RequestKeyframe{};
        auto sent = co_await registry.send_session_command(1, std::move(cmd));
        CO_ASSERT_FALSE(sent.ok());
        // The session exists, yet for commands it counts as not found, because a controlled
        // session takes none.
        EXPECT_EQ(sent.error(), ui_error("no_session", "Session nicht gefunden"));

        auto frames = co_await registry.take_frames(1);
        CO_ASSERT_FALSE(frames.ok());
        // The same error as for frames already taken, so a caller cannot tell the two apart.
        EXPECT_EQ(frames.error(),
                  ui_error("no_session", "Session hat keinen Frame-Kanal (bereits abgeholt oder beendet)"));

        session::CallSignal offer = session::call::Offer{"v=0"};
        auto signalled = co_await registry.send_call_signal(1, std::move(offer));
        EXPECT_TRUE(signalled.ok());
        // Does not wait: once the send has completed, the signal is already in the channel.
        auto got = rx.try_receive();
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, session::CallSignal(session::call::Offer{"v=0"}));

        // A controlled session has no monitors or permissions to report; the answer is an empty
        // list and no value, not an error.
        EXPECT_TRUE((co_await registry.monitors(1)).empty());
        EXPECT_FALSE((co_await registry.permissions(1)).has_value());

        // The session stopped reading its call signals.
        { auto gone = std::move(rx); }
        // Moving the receiver into the scope above destroyed it, so this send finds the channel
        // closed. The entry is still there, hence session_closed and not no_session.
        session::CallSignal ring = session::call::Ring{};
        auto late = co_await registry.send_call_signal(1, std::move(ring));
        CO_ASSERT_FALSE(late.ok());
        EXPECT_EQ(late.error(), ui_error("session_closed", "Session ist beendet"));
    });
}

TEST(SessionRegistry, UnknownIdsFailOrDoNothing) {
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        // Stays empty, so id 9 is unknown to every call below.
        SessionRegistry registry;
        session::SessionCommand cmd = session::command::RequestKeyframe{};
        EXPECT_EQ((co_await registry.send_session_command(9, std::move(cmd))).error().code, "no_session");
        session::CallSignal hangup = session::call::Hangup{};
        EXPECT_EQ((co_await registry.send_call_signal(9, std::move(hangup))).error(), no_session_error());
        EXPECT_EQ((co_await registry.take_frames(9)).error(), no_frame_channel_error());
        // Returns no result to check; it only has to finish.
        co_await registry.disconnect_session(9);
        EXPECT_FALSE((co_await registry.summary(9)).has_value());
    });
}

TEST(SessionRegistry, ControllerSessionCommandsFramesOnceAndAfterItsEnd) {
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        SessionRegistry registry;
        FakeControllerSession fake;
        co_await registry.insert(4, SessionEntry::for_controller(summary_of(4, SessionRole::Controller),
                                                                 fake.handle()));

        session::SessionCommand select = session::command::SelectMonitor{1};
        EXPECT_TRUE((co_await registry.send_session_command(4, std::move(select))).ok());
        // The test reads the far end of the command channel, as the session would.
        auto got = fake.commands->try_receive();
        CO_ASSERT_TRUE(got.ok());
        EXPECT_EQ(std::get<session::command::SelectMonitor>(*got).index, 1u);

        // A call signal travels as the Call command.
        session::CallSignal ring = session::call::Ring{};
        EXPECT_TRUE((co_await registry.send_call_signal(4, std::move(ring))).ok());
        auto call = fake.commands->try_receive();
        CO_ASSERT_TRUE(call.ok());
        EXPECT_TRUE(std::holds_alternative<session::command::Call>(*call));

        // The first call moves the channel out of the entry, so the second finds none although the
        // session still runs.
        auto frames = co_await registry.take_frames(4);
        EXPECT_TRUE(frames.ok());
        EXPECT_EQ((co_await registry.take_frames(4)).error(), no_frame_channel_error());

        EXPECT_EQ((co_await registry.monitors(4)).size(), 1u);
        auto perms = co_await registry.permissions(4);
        CO_ASSERT_TRUE(perms.has_value());
        EXPECT_TRUE(perms->remote_control());

        // The peer ended the session: still listed, commands refused, and
        // disconnecting it still works.
        fake.commands.reset();
        EXPECT_EQ((co_await registry.list_sessions()).size(), 1u);
        session::SessionCommand key = session::command::RequestKeyframe{};
        EXPECT_EQ((co_await registry.send_session_command(4, std::move(key))).error(), session_closed_error());
        // The entry stays until someone disconnects it; the end of the session alone does not
        // remove it.
        co_await registry.disconnect_session(4);
        EXPECT_TRUE((co_await registry.list_sessions()).empty());
        co_await registry.disconnect_session(4);  // the second time does nothing
    });
}

TEST(SessionRegistry, DisconnectWithFullCommandQueueReturnsAtOnceAndStopsTheSession) {
    rt::Runtime runtime({2, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        SessionRegistry registry;
        FakeControllerSession fake;  // a session that never reads its commands
        co_await registry.insert(1, SessionEntry::for_controller(summary_of(1, SessionRole::Controller),
                                                                 fake.handle()));
        // Fills the queue to its exact capacity. Each of these sends completes because there is
        // still room; the next one has to wait.
        for (std::size_t i = 0; i < session::COMMAND_CHANNEL_CAPACITY; ++i) {
            session::SessionCommand key = session::command::RequestKeyframe{};
            CO_ASSERT_TRUE((co_await registry.send_session_command(1, std::move(key))).ok());
        }
        // One more sender waits for room; it must not keep the registry.
        auto ex = co_await asio::this_coro::executor;
        auto blocked = rt::spawn(ex, [&]() -> asio::awaitable<rt::Result<void, UiError>> {
            session::SessionCommand key = session::command::RequestKeyframe{};
            co_return co_await registry.send_session_command(1, std::move(key));
        });
        // Gives the extra sender time to reach its wait before the disconnect begins.
        co_await rt::sleep_for(20ms);

        // If a waiting send held the registry's lock, this would hang, since nobody empties the
        // queue. The time limit turns such a hang into a failed check.
        auto disconnected = co_await rt::with_timeout(500ms, registry.disconnect_session(1));
        EXPECT_TRUE(disconnected.ok());
        // With the queue full, a command could not reach the session, so the stop has to travel
        // beside the channel.
        EXPECT_TRUE(fake.stop.requested());
        auto listed = co_await rt::with_timeout(500ms, registry.list_sessions());
        CO_ASSERT_TRUE(listed.ok());
        EXPECT_TRUE(listed->empty());
        // The queue is still full, so the sender may wait for ever. It is aborted and then joined
        // because it refers to the registry in this frame, which must outlive it.
        blocked.abort();
        (void)co_await blocked.join();
    });
}

}  // namespace
}  // namespace kestavon::core

// Both ends of a session over real QUIC on loopback: the controller's
// opening, loop and video reception against the controlled side with the
// fake platform backend.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "controlled_fixture.h"
#include "protocol/version.h"
#include "session/controller_session.h"
#include "support/general/co_assert.h"

namespace kestavon::session::testing {
namespace {

// A controlled session running on one end of a connection, the controller's
// session on the other.
struct BothEnds {
    // Declared first and so destroyed last: the connection that `controller` was opened over is in
    // this object's `pair`, and members go in reverse order.
    std::unique_ptr<Session> controlled;
    ControllerHandle controller;
    rt::Receiver<SessionEvent> controller_events;
};

class SessionEndToEnd : public ControlledSessionTest {
protected:
    // With nullopt as password the session has to be let in by the access handler's answer, so
    // that answer must be set before the call; with a password, `set_password` must have run.
    // Empty is returned when the opening fails, so callers check `has_value()` before they touch
    // either end.
    asio::awaitable<std::optional<BothEnds>> connect(std::optional<std::string> password) {
        auto s = co_await start();
        // Nothing reads this channel until a test calls `closed()`, so events sent during the test
        // gather here.
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        protocol::DeviceInfo device = protocol::own_device_info(std::nullopt, "Steuernder Laptop");
        auto handle = co_await open_controller_session(s->pair.controller, s->pair.controller_key.public_key(),
                                                       std::move(device), std::move(password),
                                                       std::move(events_tx), context_.timings);
        // ADD_FAILURE records the opening's message without leaving the coroutine, so the test
        // fails with the real cause and not only with the caller's check for a value.
        if (!handle.ok()) {
            ADD_FAILURE() << handle.error().message();
            co_return std::nullopt;
        }
        // The controller's session was opened over `s->pair.controller`. Moving the unique_ptr
        // hands over ownership but leaves the `Session` object at its address, so references into
        // it stay valid.
        co_return BothEnds{std::move(s), std::move(handle).value(), std::move(events_rx)};
    }

    // The controller's events until Closed, within `limit`.
    static asio::awaitable<std::optional<event::Closed>> closed(rt::Receiver<SessionEvent>& events,
                                                                std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto e = co_await rt::with_timeout(limit, events.receive());
            // Both a wait that ran out and a receive that brought no event end the search empty;
            // only a `Closed` event gives a value.
            if (!e.ok() || !e->has_value()) co_return std::nullopt;
            // Other events are taken off the channel and dropped, so a test that wants to see them
            // has to read them before calling this. `c` points into `e`, and the event is copied
            // out before `e` goes.
            if (auto* c = std::get_if<event::Closed>(&**e)) co_return *c;
        }
        co_return std::nullopt;
    }
};

TEST_F(SessionEndToEnd, ApprovedSessionStreamsEveryFrameOnceTakesInputAndEndsFromTheController) {
    testsupport::FakeBackendConfig config;
    // The interval makes the backend deliver pictures by itself; no picture is pushed in this
    // test.
    config.frame_interval = 10ms;
    use_backend(std::move(config));
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
    run([&]() -> asio::awaitable<void> {
        auto ends = co_await connect(std::nullopt);
        CO_ASSERT_TRUE(ends.has_value());
        EXPECT_TRUE(ends->controller.permissions.remote_control());
        CO_ASSERT_EQ(ends->controller.monitors.size(), 1u);
        EXPECT_EQ(ends->controller.monitors[0].name(), "FAKE-1");
        EXPECT_EQ(ends->controller.path, ConnectionPath::Lan);
        // The owner was asked with the name the controller gave.
        CO_ASSERT_EQ(access_->requests().size(), 1u);
        EXPECT_EQ(access_->requests()[0].peer.name(), "Steuernder Laptop");

        // Each frame travels on a stream of its own, so two can overtake each
        // other on the way: every frame arrives once, and the earliest is the
        // keyframe the stream starts with.
        std::set<std::uint64_t> sequences;
        // Holds the frame with the lowest sequence so far. If frames come as 2, 1, 3, it is set to
        // 2, replaced by 1 and then kept.
        std::optional<VideoFrame> earliest;
        // Twenty frames leave room for overtaking: the first keyframe is still found if up to 19
        // later frames arrive before it. The 2 s limit applies to each frame, not to the loop.
        for (int i = 0; i < 20; ++i) {
            auto frame = co_await rt::with_timeout(2s, ends->controller.frames.receive());
            CO_ASSERT_TRUE(frame.ok() && frame->has_value());
            const VideoFrame& f = **frame;
            // `insert` reports false in `second` when the sequence is already in the set, which is
            // how a repeated frame shows.
            EXPECT_TRUE(sequences.insert(f.sequence).second) << "frame " << f.sequence << " twice";
            EXPECT_EQ(f.width, 1920u);
            if (!earliest || f.sequence < earliest->sequence) earliest = f;
        }
        CO_ASSERT_TRUE(earliest.has_value());
        EXPECT_EQ(earliest->sequence, 1u);  // sequences count from 1
        EXPECT_TRUE(earliest->keyframe);

        protocol::InputEvent move;
        move.mutable_mouse_move()->set_x(0.25f);
        move.mutable_mouse_move()->set_y(0.5f);
        SessionCommand input = command::Input{move};
        (void)co_await ends->controller.commands.send(std::move(input));
        (void)co_await backend_->until([&] { return !backend_->injections().empty(); }, 10s);
        // The wait's own result is discarded because this check reports a timeout too: the list
        // would still be empty. Exactly one entry also means that the one move was not injected
        // twice.
        CO_ASSERT_EQ(backend_->injections().size(), 1u);
        // Left, top, width and height: the frame at the origin in its full size, matching the
        // width of 1920 checked on the frames.
        EXPECT_EQ(backend_->injections()[0].placement, (remote::FramePlacement{0, 0, 1920, 1080}));
        EXPECT_TRUE(backend_->injections()[0].accepted);

        // One disconnect is seen differently at each end: the controller reports `LocalRequest`,
        // while the controlled session ends with success.
        SessionCommand disconnect = command::Disconnect{};
        (void)co_await ends->controller.commands.send(std::move(disconnect));
        auto controller_closed = co_await closed(ends->controller_events, 3s);
        CO_ASSERT_TRUE(controller_closed.has_value());
        EXPECT_EQ(controller_closed->reason, EndReason::LocalRequest);
        auto result = co_await ends->controlled->result();
        EXPECT_TRUE(result.ok());  // the controller's Bye
    });
}

// No access answer is scripted here, unlike in the approval test: the matching password is all the
// test provides to be let in.
TEST_F(SessionEndToEnd, PasswordSessionEndsFromTheControlledSide) {
    set_password("richtig");
    run([&]() -> asio::awaitable<void> {
        auto ends = co_await connect(std::string("richtig"));
        CO_ASSERT_TRUE(ends.has_value());
        EXPECT_TRUE(ends->controller.permissions.restart());
        EXPECT_FALSE(ends->controller.permissions.view_only());
        // This test configures no frame interval and pushes the one picture it waits for.
        backend_->push_picture(3);
        auto frame = co_await rt::with_timeout(2s, ends->controller.frames.receive());
        EXPECT_TRUE(frame.ok() && frame->has_value());

        // Dropping `calls` is the whole disconnect; no command is sent to the session.
        ends->controlled->calls.reset();  // the local user disconnects
        auto controller_closed = co_await closed(ends->controller_events, 3s);
        CO_ASSERT_TRUE(controller_closed.has_value());
        // The mirror image of the approval test: the end that did not ask for the close reports
        // `PeerRequest`.
        EXPECT_EQ(controller_closed->reason, EndReason::PeerRequest);
        auto result = co_await ends->controlled->result();
        // An end asked for locally comes out as an error naming its reason, whereas the
        // controller's disconnect gives the controlled side a success.
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Session beendet: LocalRequest");
    });
}

TEST_F(SessionEndToEnd, WrongPasswordIsRefusedOnBothEnds) {
    set_password("richtig");
    run([&]() -> asio::awaitable<void> {
        // The steps of `connect()` are repeated here because that helper records a test failure
        // when the opening is refused, and a refusal is what this test expects.
        auto s = co_await start();
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        auto handle = co_await open_controller_session(s->pair.controller, s->pair.controller_key.public_key(),
                                                       protocol::own_device_info(std::nullopt, "x"),
                                                       std::string("falsch"), std::move(events_tx),
                                                       context_.timings);
        CO_ASSERT_FALSE(handle.ok());
        // The same text is expected at both ends, so a change to its wording has to be made in
        // both checks.
        EXPECT_EQ(handle.error().message(), "Zugriff abgelehnt (AuthFailed): Passwort falsch");
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Zugriff abgelehnt (AuthFailed): Passwort falsch");
    });
}

}  // namespace
}  // namespace kestavon::session::testing

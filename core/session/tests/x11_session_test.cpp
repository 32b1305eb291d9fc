// Both ends of a session with the X11 backend under an Xvfb of the test's
// own: a pattern drawn on the controlled display arrives at the controller
// and decodes (with OpenH264's decoder) to that pattern, and a click sent by
// the controller lands in a small X client window on that display.

#include <gtest/gtest.h>

#include "controlled_fixture.h"
#include "protocol/version.h"
#include "remote/x11/x11_backend.h"
#include "session/controller_session.h"
#include "support/general/co_assert.h"
#include "support/remote/x11_test_client.h"
#include "support/remote/xvfb_server.h"
#include "support/video/h264_decoder.h"

namespace kestavon::session::testing {
namespace {

using testsupport::SeenEvent;

// Screen size for the server, the pattern and the expected positions. Both are divisible by four,
// so halves and quarters are exact pixels.
constexpr int W = 640, H = 480;

// Four quadrants: red, green, blue, white (BGRX bytes).
std::vector<std::uint8_t> quadrants() {
    // The size is computed in size_t and comes to 640 * 480 * 4 = 1,228,800 bytes, zeroed at
    // first.
    std::vector<std::uint8_t> px(std::size_t{W} * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            // Rows follow each other without padding. The first white pixel, at 320,240, starts at
            // byte (240 * 640 + 320) * 4 = 615,680.
            std::uint8_t* p = &px[(std::size_t(y) * W + x) * 4];
            const bool right = x >= W / 2, bottom = y >= H / 2;
            std::uint8_t r = 0, g = 0, b = 0;
            if (!right && !bottom) r = 255;
            if (right && !bottom) g = 255;
            if (!right && bottom) b = 255;
            if (right && bottom) r = g = b = 255;
            p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
        }
    }
    return px;
}

// Limited-range luma of a colour, as the encoder's conversion makes it.
int luma(int r, int g, int b) {
    // The cast cuts off the fraction: red gives 65.7 + 16, so 81, green 144, blue 40 and white
    // 235.
    return static_cast<int>(r * 0.2578125f + g * 0.50390625f + b * 0.09765625f + 16.0f);
}

// Gives every test an X server and a client of its own and puts the X11 backend into the context
// before the test body calls start(). Where no server can be had, the tests are skipped and do not
// fail.
class X11SessionEndToEnd : public ControlledSessionTest {
protected:
    void SetUp() override {
        std::string why;
        server_ = testsupport::XvfbServer::start(std::to_string(W) + "x" + std::to_string(H) + "x24", &why);
        // The skip returns from SetUp, so the lines below may use server_ without another check,
        // and gtest does not run the test body.
        if (!server_) GTEST_SKIP() << "no X server for this test: " << why;
        client_ = std::make_unique<testsupport::TestClient>(server_->display());
        if (!client_->ok()) GTEST_SKIP() << "cannot reach " << server_->display();
        context_.backend = std::make_shared<remote::X11Backend>(
            remote::X11BackendConfig{server_->display(), runtime_.blocking_executor(), {}});
    }

    // Declared before the client, so it is destroyed after it and the display outlives the
    // connection to it.
    std::unique_ptr<testsupport::XvfbServer> server_;
    std::unique_ptr<testsupport::TestClient> client_;
};

TEST_F(X11SessionEndToEnd, ThePatternOnTheScreenDecodesAtTheControllerAndAClickLandsInAWindow) {
    // Drawn before the session starts, so that the first frame captured already shows the pattern.
    client_->put_root(0, 0, W, H, quadrants());
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
    // Kept outside the coroutine because the later steps need it. It is filled at the very end of
    // the set-up, so an empty value means that a check failed on the way.
    std::optional<ControllerHandle> controller;
    std::unique_ptr<Session> controlled;  // lives across the steps: releasing it disconnects
    run([&]() -> asio::awaitable<void> {
        controlled = co_await start();
        Session* s = controlled.get();
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        auto handle = co_await open_controller_session(s->pair.controller, s->pair.controller_key.public_key(),
                                                       protocol::own_device_info(std::nullopt, "x"), std::nullopt,
                                                       std::move(events_tx), context_.timings);
        CO_ASSERT_TRUE(handle.ok());
        CO_ASSERT_EQ(handle->monitors.size(), 1u);
        EXPECT_EQ(handle->monitors[0].width(), static_cast<std::uint32_t>(W));

        // Two things can go wrong here and both are tested: the wait may time out, and the channel
        // may close without a frame.
        auto frame = co_await rt::with_timeout(5s, handle->frames.receive());
        CO_ASSERT_TRUE(frame.ok() && frame->has_value());
        // A decoder that has seen nothing yet needs a keyframe to start from.
        EXPECT_TRUE((*frame)->keyframe);
        testsupport::H264Decoder decoder;
        auto picture = decoder.decode((*frame)->payload.span());
        CO_ASSERT_TRUE(picture.has_value());
        // Ends the step on a mismatch, because W serves as the row length when the picture is
        // indexed below.
        CO_ASSERT_EQ(picture->width, static_cast<std::uint32_t>(W));
        struct Probe {
            int x, y, want;
        };
        // The probes sit in the middle of the quadrants, at 160 or 480 across and 120 or 360 down,
        // far from the edges where compression mixes neighbouring colours.
        const Probe probes[] = {{W / 4, H / 4, luma(255, 0, 0)},
                                {3 * W / 4, H / 4, luma(0, 255, 0)},
                                {W / 4, 3 * H / 4, luma(0, 0, 255)},
                                {3 * W / 4, 3 * H / 4, luma(255, 255, 255)}};
        for (const Probe& p : probes) {
            const int got = picture->y[std::size_t(p.y) * W + p.x];
            // Video coding is lossy, so a small distance is allowed: red, expected at 81, may be
            // anything from 75 to 87. The four expected values lie much further apart than that.
            EXPECT_NEAR(got, p.want, 6) << "at " << p.x << "," << p.y;
        }
        controller.emplace(std::move(handle).value());
    });
    // A failed check inside the coroutine leaves just the coroutine. The failure is already
    // recorded, so the test merely has to stop before using the empty handle.
    if (!controller) return;

    // A window on the lower right quarter records what arrives.
    client_->open_recorder(W / 2, H / 2, W / 2, H / 2);
    client_->drain();
    run([&]() -> asio::awaitable<void> {
        for (bool pressed : {true, false}) {
            protocol::InputEvent click;
            click.mutable_mouse_button()->set_button(1);
            click.mutable_mouse_button()->set_pressed(pressed);
            // Positions are fractions of the screen: 0.75 of 640 by 480 is 480,360, which is
            // inside the window that begins at 320,240.
            click.mutable_mouse_button()->set_x(0.75f);
            click.mutable_mouse_button()->set_y(0.75f);
            SessionCommand c = command::Input{click};
            (void)co_await controller->commands.send(std::move(c));
        }
    });
    // The injector may move the pointer before each button, so the motions
    // in between are not counted.
    std::vector<SeenEvent> buttons;
    // Real time is used because the X server is a separate process. The loop ends early once both
    // button events are in.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (buttons.size() < 2 && std::chrono::steady_clock::now() < end) {
        for (const SeenEvent& e : client_->wait_events(1, 500ms))
            if (e.type == SeenEvent::Type::ButtonDown || e.type == SeenEvent::Type::ButtonUp) buttons.push_back(e);
    }
    // Guards the indexing below, and also catches a button event too many if it came in the same
    // batch.
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].type, SeenEvent::Type::ButtonDown);
    EXPECT_EQ(buttons[0].detail, 1u);
    // Root coordinates count from the corner of the screen, not of the window, so 480,360 is
    // expected and not 160,120.
    EXPECT_EQ(buttons[0].root_x, 3 * W / 4);
    EXPECT_EQ(buttons[0].root_y, 3 * H / 4);
    EXPECT_EQ(buttons[1].type, SeenEvent::Type::ButtonUp);

    run([&]() -> asio::awaitable<void> {
        SessionCommand bye = command::Disconnect{};
        (void)co_await controller->commands.send(std::move(bye));
        // Waits until the controlled end has finished by itself after the Disconnect, which must
        // count as a normal end.
        auto result = co_await controlled->result();
        EXPECT_TRUE(result.ok());
    });
    // Releases the controller first. Left to the end of the scope, controlled would go before it,
    // being declared later.
    controller.reset();
}

// A German layout on the controlled display: the page sends AltGr as right
// Alt (HID 230), and only the right-hand key reaches the third level there.
TEST_F(X11SessionEndToEnd, AltGrWithAKeyTypesTheThirdLevelCharacterOnAGermanLayout) {
    // Done before the session starts, so the layout is in place whenever the backend looks at the
    // keyboard.
    if (server_->run({"setxkbmap", "-display", server_->display(), "de"}) != 0)
        GTEST_SKIP() << "setxkbmap cannot load the German layout here";
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
    std::optional<ControllerHandle> controller;
    std::unique_ptr<Session> controlled;
    run([&]() -> asio::awaitable<void> {
        controlled = co_await start();
        Session* s = controlled.get();
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        auto handle =
            co_await open_controller_session(s->pair.controller, s->pair.controller_key.public_key(),
                                             protocol::own_device_info(std::nullopt, "x"), std::nullopt,
                                             std::move(events_tx), context_.timings);
        CO_ASSERT_TRUE(handle.ok());
        controller.emplace(std::move(handle).value());
    });
    ASSERT_TRUE(controller);
    // Covers the whole screen, so the pointer is over this window wherever it stands.
    client_->open_recorder(0, 0, W, H);
    client_->drain();

    constexpr std::uint32_t kRightAlt = 230;
    struct Case {
        // Names a key by its place on the keyboard, not by its character, which is why the layout
        // decides what is typed.
        std::uint32_t hid;
        const char* plain;  // without AltGr: the key is where the German layout has it
        const char* altgr;
    };
    // Q, E, 7 and the key left of Backspace (HID 45: "ß", "\\").
    const Case cases[] = {{20, "q", "@"}, {8, "e", "\xE2\x82\xAC"}, {36, "7", "{"}, {45, "\xC3\x9F", "\\"}};
    const auto key = [](std::uint32_t hid, bool pressed) {
        protocol::InputEvent e;
        e.mutable_key()->set_hid_usage(hid);
        e.mutable_key()->set_pressed(pressed);
        return e;
    };
    std::vector<protocol::InputEvent> typed;
    // Six events per key: a tap alone, then a tap while AltGr is held. AltGr is released before
    // the next key, whose first tap must again give the plain character.
    for (const Case& c : cases) {
        typed.push_back(key(c.hid, true));
        typed.push_back(key(c.hid, false));
        typed.push_back(key(kRightAlt, true));
        typed.push_back(key(c.hid, true));
        typed.push_back(key(c.hid, false));
        typed.push_back(key(kRightAlt, false));
    }
    run([&]() -> asio::awaitable<void> {
        for (auto& e : typed) {
            // Moves the event out, so the list is used up after this. Sending them one after
            // another keeps the typing order.
            SessionCommand c = command::Input{std::move(e)};
            (void)co_await controller->commands.send(std::move(c));
        }
    });
    std::vector<std::string> texts;
    // Four keys with two characters each make eight texts.
    const std::size_t want = std::size(cases) * 2;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (texts.size() < want && std::chrono::steady_clock::now() < end) {
        for (const SeenEvent& e : client_->wait_events(1, 500ms))
            if (e.type == SeenEvent::Type::KeyDown && !e.text.empty()) texts.push_back(e.text);
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back(c.plain);
        expected.push_back(c.altgr);
    }
    // Comparing the whole lists also catches a swapped, missing or doubled character.
    EXPECT_EQ(texts, expected);
    // The releases after the last character arrive a little later.
    const auto released_by = std::chrono::steady_clock::now() + 5s;
    // The loop above stops at the last character, when that key and AltGr may both still be down,
    // so their releases are waited for here.
    while (!client_->keys_down().empty() && std::chrono::steady_clock::now() < released_by)
        (void)client_->wait_events(1, 100ms);
    EXPECT_TRUE(client_->keys_down().empty()) << "a key stayed down";

    run([&]() -> asio::awaitable<void> {
        SessionCommand bye = command::Disconnect{};
        (void)co_await controller->commands.send(std::move(bye));
        (void)co_await controlled->result();
    });
    controller.reset();
}

}  // namespace
}  // namespace kestavon::session::testing

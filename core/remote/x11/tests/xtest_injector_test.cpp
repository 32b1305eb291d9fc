/*
 * Checks input injection end to end on an Xvfb server: events go in through the injector that the
 * backend opens, and a separate X client reports what came out as recorded events, pointer
 * position and held keys. Set-up starts the recorder before it opens the injector and then empties
 * the event queue, so a test begins with nothing pending. Reading events consumes them, so a check
 * sees only what arrived since the previous read. Refused input and the release of held input at
 * the end of a session are covered as well.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "remote/x11/tests/x11_fixture.h"

namespace kestavon::remote {
namespace {

using testsupport::SeenEvent;
using Type = SeenEvent::Type;
namespace mask = testsupport::state_mask;

class XTestInjection : public testkit::X11Fixture {
protected:
    // Room for a 1920-pixel-wide monitor with a 1280-pixel-wide one to its right: 1920 + 1280 =
    // 3200.
    std::string screen() const override { return "3200x1080x24"; }

    void SetUp() override {
        X11Fixture::SetUp();
        // A skip or fatal failure in the base leaves only the base's SetUp, so without this check
        // the lines below would run with no usable server or client.
        if (IsSkipped() || HasFatalFailure()) return;
        client_->open_recorder(0, 0, 3200, 1080);
        auto opened = backend().open_input_injector();
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        injector_ = std::move(opened).value();
        // Drops anything recorded during set-up; RefusedEventsSynthesiseNothing needs the queue to
        // be empty when it starts.
        client_->drain();
    }

    // A failed ASSERT returns from this helper only: the test is marked as failed but carries on
    // with its next line.
    void inject_ok(const InputEvent& e, FramePlacement p = {0, 0, 1920, 1080}) {
        auto r = injector_->inject(e, p);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    // Empties the whole queue and keeps one type, so events of other types are gone for later
    // calls.
    std::vector<SeenEvent> seen(Type type) {
        std::vector<SeenEvent> out;
        for (const SeenEvent& e : client_->drain())
            if (e.type == type) out.push_back(e);
        return out;
    }

    // Destroyed before the base's client and server, because members of the derived class go
    // first. A test may reset it early to end the session while the client still watches.
    std::unique_ptr<InputInjector> injector_;
};

TEST_F(XTestInjection, MovesLandOnTheMappedPixel) {
    struct Case {
        float x, y;
        FramePlacement placement;
        int want_x, want_y;
    };
    // The wanted pixel is the placement's origin plus the fraction of its size: 1920 + 0.5 * 1280
    // = 2560. A fraction of 1.0 would give 1920 + 1280 = 3200, one past the edge, so the last
    // pixel, 3199, is wanted instead.
    const Case cases[] = {
        {0.0f, 0.0f, {0, 0, 1920, 1080}, 0, 0},
        {0.5f, 0.5f, {1920, 0, 1280, 1024}, 2560, 512},
        {0.5f, 0.5f, {1920, 0, 1920, 1080}, 2880, 540},
        {1.0f, 1.0f, {0, 0, 1920, 1080}, 1919, 1079},  // not the first pixel of the monitor to the right
        {1.0f, 0.0f, {1920, 0, 1280, 1024}, 3199, 0},
        {0.1f, 0.9f, {0, 0, 1920, 1080}, 192, 972},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " on +" << c.placement.left);
        inject_ok(MouseMove{c.x, c.y}, c.placement);
        auto p = client_->pointer();
        EXPECT_EQ(p.x, c.want_x);
        EXPECT_EQ(p.y, c.want_y);
    }
    // The pointer query shows where the pointer ended up; the recorded motion shows that a client
    // was told as well. The last case gives 0.1 * 1920 = 192 and 0.9 * 1080 = 972.
    auto motions = seen(Type::Motion);
    ASSERT_FALSE(motions.empty());
    EXPECT_EQ(motions.back().root_x, 192);
    EXPECT_EQ(motions.back().root_y, 972);
}

TEST_F(XTestInjection, EachButtonPressesAndReleasesItsXButton) {
    struct Case {
        std::uint32_t button;
        unsigned x_button;
    };
    // X numbers the middle button 2 and the right one 3, hence the swap. X buttons 4 to 7 are
    // scroll clicks, so buttons 4 and 5 have to land on 8 and 9.
    const Case cases[] = {{1, 1}, {2, 3}, {3, 2}, {4, 8}, {5, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "button " << c.button);
        inject_ok(MouseButton{c.button, true, 0.25f, 0.5f});
        inject_ok(MouseButton{c.button, false, 0.25f, 0.5f});
        auto events = client_->drain();
        std::vector<std::pair<Type, unsigned>> buttons;
        for (const SeenEvent& e : events) {
            if (e.type == Type::ButtonDown || e.type == Type::ButtonUp) {
                buttons.emplace_back(e.type, e.detail);
                // The button event carries its own position, 0.25 * 1920 = 480 and 0.5 * 1080 =
                // 540, with no MouseMove sent before it.
                EXPECT_EQ(e.root_x, 480);
                EXPECT_EQ(e.root_y, 540);
            }
        }
        std::vector<std::pair<Type, unsigned>> want = {{Type::ButtonDown, c.x_button},
                                                       {Type::ButtonUp, c.x_button}};
        EXPECT_EQ(buttons, want);
    }
}

TEST_F(XTestInjection, WheelBothAxes) {
    struct Case {
        float dx, dy;
        std::vector<unsigned> clicks;  // X buttons pressed (each also released)
    };
    // Fractions settle on whole notches: -0.6 gives one click, while 0.4 and 0.3 give none.
    const std::vector<Case> cases = {
        {0.0f, 1.0f, {5}},      // down
        {0.0f, -2.0f, {4, 4}},  // up, two notches
        {1.0f, 0.0f, {7}},      // right
        {-1.0f, 0.0f, {6}},     // left
        {0.4f, -0.6f, {4}},     // one up, nothing sideways
        {-1.0f, 1.0f, {5, 6}},  // vertical first
        {0.2f, 0.3f, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy);
        inject_ok(Wheel{c.dx, c.dy});
        auto presses = seen(Type::ButtonDown);
        std::vector<unsigned> got;
        for (const SeenEvent& e : presses) got.push_back(e.detail);
        EXPECT_EQ(got, c.clicks);
    }
    // The X state mask has bits for buttons 1 to 5 only, so releases of the sideways buttons 6 and
    // 7 cannot be checked this way.
    EXPECT_EQ(client_->pointer().buttons_mask & (mask::Button4 | mask::Button5), 0u);
}

TEST_F(XTestInjection, KeysArriveAsTheirXKeycodes) {
    struct Case {
        std::uint32_t usage;
        unsigned keycode;  // evdev code + 8
    };
    // Usage 4, for example, must arrive as 38, which is evdev code 30 plus 8.
    const Case cases[] = {
        {4, 38},    {22, 39},  {29, 52},  {30, 10},  {39, 19},   {40, 36},   {41, 9},    {42, 22},  {43, 23},
        {44, 65},   {45, 20},  {47, 34},  {49, 51},  {51, 47},   {52, 48},   {53, 49},   {54, 59},  {55, 60},
        {56, 61},   {57, 66},  {58, 67},  {68, 95},  {69, 96},   {70, 107},  {73, 118},  {74, 110}, {75, 112},
        {76, 119},  {77, 115}, {78, 117}, {79, 114}, {80, 113},  {81, 116},  {82, 111},  {100, 94}, {224, 37},
        {228, 105}, {225, 50}, {229, 62}, {226, 64}, {230, 108}, {227, 133}, {231, 134},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "usage " << c.usage);
        inject_ok(Key{c.usage, true});
        inject_ok(Key{c.usage, false});
        std::vector<std::pair<Type, unsigned>> keys;
        for (const SeenEvent& e : client_->wait_events(2, std::chrono::seconds(5)))
            if (e.type == Type::KeyDown || e.type == Type::KeyUp) keys.emplace_back(e.type, e.detail);
        std::vector<std::pair<Type, unsigned>> want = {{Type::KeyDown, c.keycode}, {Type::KeyUp, c.keycode}};
        EXPECT_EQ(keys, want);
    }
}

TEST_F(XTestInjection, CombinationHoldsItsModifiers) {
    for (std::uint32_t usage : {224u, 225u}) inject_ok(Key{usage, true});
    inject_ok(Key{4, true});
    inject_ok(Key{4, false});
    for (std::uint32_t usage : {225u, 224u}) inject_ok(Key{usage, false});

    auto presses = seen(Type::KeyDown);
    // Must stop the test on a wrong count, since presses[2] below could be out of range.
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[2].detail, 38u);
    // The state in an X key event holds the modifiers as they were just before it, so the third
    // press is the one that shows both.
    EXPECT_EQ(presses[2].state & (mask::Control | mask::Shift), unsigned(mask::Control | mask::Shift));
    EXPECT_TRUE(client_->keys_down().empty());
}

TEST_F(XTestInjection, RefusedEventsSynthesiseNothing) {
    const InputEvent refused[] = {MouseMove{2.0f, 0.5f}, MouseButton{9, true, 0.5f, 0.5f},
                                  Key{50, true},         Key{232, true},
                                  KeyCombo{1},           KeyCombo{7},
                                  std::monostate{}};
    for (const InputEvent& e : refused) EXPECT_FALSE(injector_->inject(e, {0, 0, 1920, 1080}).ok());
    EXPECT_TRUE(client_->drain().empty());
}

TEST_F(XTestInjection, EndingReleasesHeldKeysAndButtons) {
    // A drag with Shift held: the session ends before either is let go.
    inject_ok(Key{225, true});
    inject_ok(Key{4, true});
    inject_ok(MouseButton{1, true, 0.1f, 0.1f});
    inject_ok(MouseButton{3, true, 0.1f, 0.1f});
    inject_ok(MouseMove{0.3f, 0.3f});
    inject_ok(MouseButton{3, false, 0.3f, 0.3f});
    // Takes the release of button 3 out of the queue, so that the releases collected below come
    // from ending the session.
    client_->drain();
    ASSERT_NE(client_->pointer().buttons_mask & mask::Button1, 0u);
    ASSERT_FALSE(client_->keys_down().empty());

    injector_.reset();

    std::vector<unsigned> key_releases, button_releases;
    for (const SeenEvent& e : client_->drain()) {
        if (e.type == Type::KeyUp) key_releases.push_back(e.detail);
        if (e.type == Type::ButtonUp) button_releases.push_back(e.detail);
    }
    // The server's key repeat may add releases of its own while the key is held.
    std::sort(key_releases.begin(), key_releases.end());
    // std::unique removes only neighbouring duplicates, hence the sort: 38, 50, 38 ends up as 38,
    // 50. The order of the releases is therefore not checked.
    key_releases.erase(std::unique(key_releases.begin(), key_releases.end()), key_releases.end());
    EXPECT_EQ(key_releases, (std::vector<unsigned>{38, 50}));
    // X button 2 is not expected here because button 3, which maps to it, was let go before the
    // end.
    EXPECT_EQ(button_releases, (std::vector<unsigned>{1}));
    EXPECT_TRUE(client_->keys_down().empty());
    EXPECT_EQ(client_->pointer().buttons_mask & (mask::Button1 | mask::Button2 | mask::Button3), 0u);
}

}  // namespace
}  // namespace kestavon::remote

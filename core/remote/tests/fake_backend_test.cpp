// The fake backend's promises to the session tests that use it.
#include "support/remote/fake_backend.h"

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "support/general/run.h"

namespace kestavon::testsupport {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each test gets a fresh io_context, and the operations within one test run on it one after
// another.
class FakeBackendTest : public testing::Test {
protected:
    template <class T>
    T run(asio::awaitable<T> op) {
        // The name must be qualified: a plain run would find this one-argument member and not the
        // helper that takes the context.
        return testsupport::run(ctx_, std::move(op));
    }
    asio::io_context ctx_;
};

// The first wait is abandoned before anything was pushed. What is pushed afterwards must still
// reach the next calls, so a cancelled wait may neither swallow a picture nor leave the capturer
// unusable.
TEST_F(FakeBackendTest, PushedPicturesAndErrorsComeInOrderAndSurviveALostRace) {
    FakeBackend backend;
    auto capturer = std::move(backend.open_capturer()).value();
    EXPECT_EQ(backend.capturers_open(), 1);

    // The lambda is a coroutine that captures by reference, and its captures live in the closure,
    // not in the coroutine frame. Keeping it in a named variable keeps them valid until run
    // returns.
    auto lost_race = [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // Nothing is queued, so the 20 ms timer wins and next_frame is cancelled. The operator
        // resumes only when both sides have ended, so no wait is left on the capturer. Index 1
        // means the second operand finished first.
        auto r = co_await (capturer->next_frame() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    };
    EXPECT_TRUE(run(lost_race()));

    // Both are queued before either is taken, so the two calls below check the order: picture 5
    // first, then the error.
    backend.push_picture(5);
    backend.push_capture_error(remote::CaptureError::failed("x"));
    auto first = run(capturer->next_frame());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->data[0], 5);
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(run(capturer->next_frame()).error(), remote::CaptureError::failed("x"));

    // With the default monitor list, index 1 is already past the end.
    EXPECT_EQ(capturer->select_monitor(1).error(), remote::CaptureError::no_such_monitor(1));
    capturer.reset();
    EXPECT_EQ(backend.capturers_open(), 0);
}

TEST_F(FakeBackendTest, SteadyPicturesOfTheSelectedMonitor) {
    // The two monitors lie side by side: a covers x from 0 to 64 and b starts at 64. The primary
    // one is listed second, so a capturer that simply began with the first entry would fail below.
    remote::MonitorRecord a{"A", 0, 64, 32, 1.0f, false, 0, 0, 64, 32};
    remote::MonitorRecord b{"B", 1, 30, 20, 1.0f, true, 64, 0, 94, 20};
    FakeBackend backend({{a, b}, 5ms, "Fake-H264", std::nullopt});
    auto capturer = std::move(backend.open_capturer()).value();
    auto first = run(capturer->next_frame());
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->monitor, 1u);  // the primary one
    EXPECT_EQ(first->left, 64);
    auto second = run(capturer->next_frame());
    ASSERT_TRUE(second.ok());
    // Successive pictures differ in their first byte, though the test pushed none itself.
    EXPECT_NE(second->data[0], first->data[0]);
    ASSERT_TRUE(capturer->select_monitor(0).ok());
    auto third = run(capturer->next_frame());
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->width, 64u);
    // Only the explicit selection is recorded, not the primary monitor the capturer began with.
    EXPECT_EQ(backend.selected_monitors(), std::vector<std::uint32_t>{0});
}

TEST_F(FakeBackendTest, EncoderKeepsTheKeyframeRules) {
    FakeBackend backend;
    auto encoder = std::move(backend.open_encoder(1921, 1081, 6000, 60)).value();
    video::CapturedFrame f;
    f.width = 1921;
    f.height = 1081;
    // Each call really encodes a frame and so moves the encoder's state on; the order of the
    // expectations below matters.
    auto keyframe = [&](bool force) { return encoder->encode(f, force).value().keyframe; };
    EXPECT_TRUE(keyframe(false));  // the first
    EXPECT_FALSE(keyframe(false));
    EXPECT_TRUE(keyframe(true));
    // As the real encoder, small and large rate changes cost no keyframe.
    encoder->set_rate(7000, 60);
    EXPECT_FALSE(keyframe(false));
    encoder->set_rate(1500, 15);
    EXPECT_FALSE(keyframe(false));
    // An odd width is cut to the even one below it: 1921 goes in, 1920 comes out.
    EXPECT_EQ(encoder->encode(f, false).value().width, 1920u);

    // The failure applies to one encode only, and the same encoder works again afterwards without
    // being reopened.
    backend.fail_next_encode(video::VideoError::encoder("kaputt"));
    EXPECT_FALSE(encoder->encode(f, false).ok());
    EXPECT_TRUE(encoder->encode(f, false).ok());

    // The list holds the two set_rate calls but not the opening rate of 6000, which is kept with
    // the opened encoder.
    auto rates = backend.rates();
    ASSERT_EQ(rates.size(), 2u);
    EXPECT_EQ(rates[1].kbps, 1500u);
    EXPECT_EQ(rates[1].fps, 15u);
    ASSERT_EQ(backend.opened_encoders().size(), 1u);
    EXPECT_EQ(backend.opened_encoders()[0].kbps, 6000u);
}

TEST_F(FakeBackendTest, InjectorChecksLikeTheRealOneAndReleasesOnEnd) {
    FakeBackend backend;
    auto injector = std::move(backend.open_input_injector()).value();
    EXPECT_EQ(injector->inject(remote::Key{50, true}, {}).error(),
              remote::InputError::invalid("Taste nicht abbildbar"));
    EXPECT_TRUE(injector->inject(remote::Key{4, true}, {}).ok());
    EXPECT_TRUE(injector->inject(remote::MouseButton{1, true, 0.5f, 0.5f}, {0, 0, 100, 100}).ok());
    // The move itself is valid; it is refused only because of this switch, and with a different
    // text than an unmappable key.
    backend.refuse_injections(true);
    EXPECT_EQ(injector->inject(remote::MouseMove{0.1f, 0.1f}, {}).error(),
              remote::InputError::invalid("Eingabe konnte nicht ausgeführt werden"));
    // Refused calls are logged too: key 50, key 4, the mouse button, then the refused move.
    auto calls = backend.injections();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_FALSE(calls[0].accepted);
    EXPECT_TRUE(calls[2].accepted);
    EXPECT_EQ(calls[2].placement, (remote::FramePlacement{0, 0, 100, 100}));

    injector.reset();
    // Key usage 4 was pressed as key code 30, so that code is released, along with the left
    // button. The refused key 50 never went down and must not appear.
    std::vector<remote::SyntheticInput> want = {remote::KeyChange{30, false},
                                                remote::ButtonChange{remote::PointerButton::Left, false}};
    EXPECT_EQ(backend.released_on_end(), want);
    EXPECT_EQ(backend.injectors_open(), 0);
}

}  // namespace
}  // namespace kestavon::testsupport

/*
 * Checks screen capture against a running X server, end to end. A test paints known content
 * through the fixture's client_, opens a capturer from backend(), drives next_frame() with run()
 * and compares the delivered bytes, position and pointer with what it painted. One test talks to
 * the screen source directly to pin down when a grab may be called identical, and the last two
 * need no server. Time here is real, so timing is checked with wide bounds: a lower bound for
 * holding back, or a limit far below the interval that would otherwise bring the picture.
 */
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "remote/x11/tests/x11_fixture.h"
#include "remote/x11/x11_screen_source.h"

namespace kestavon::remote {
namespace {

using namespace std::chrono_literals;
using testkit::X11Fixture;
using Clock = std::chrono::steady_clock;

// Blocks of random colours; the unused fourth byte is 0, as the server returns it.
std::vector<std::uint8_t> pattern(int w, int h, std::uint32_t seed) {
    // The same seed gives the same picture on each run, and different seeds let a test tell two
    // monitors' pictures apart.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    const int block = 8;
    // Rounded up, so a partial block at the right or bottom edge gets a colour too: a width of 20
    // needs (20 + 7) / 8 = 3 blocks.
    std::vector<std::uint32_t> colours(std::size_t((w + block - 1) / block) * ((h + block - 1) / block));
    for (auto& c : colours) c = rng() & 0xffffff;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Blocks are stored row by row. At width 1920 a row has 240 of them, so pixel (17, 9)
            // takes colour 1 * 240 + 2 = 242.
            std::uint32_t c = colours[std::size_t(y / block) * ((w + block - 1) / block) + x / block];
            // A diagonal line inside each block catches rows or columns taken one off.
            if ((x % block) == (y % block)) c ^= 0xffffff;
            std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
            // Blue goes first: 0x203040 is stored as the bytes 40 30 20 00 (hex).
            p[0] = c & 0xff, p[1] = (c >> 8) & 0xff, p[2] = (c >> 16) & 0xff, p[3] = 0;
        }
    return out;
}

// The pixel at (x, y) of a packed BGRA picture, without the unused byte.
std::uint32_t pixel(const rt::SharedBytes& data, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    // Nothing checks the range here: the caller must pass the picture's own width in pixels and
    // keep x and y inside it.
    const std::uint8_t* p = data.data() + (std::size_t(y) * width + x) * 4;
    // Put together as 0xRRGGBB, so the result compares directly with the colours given to
    // fill_root.
    return p[0] | (p[1] << 8) | (p[2] << 16);
}

class X11Capture : public X11Fixture {};

TEST_F(X11Capture, PatternOnTheRootComesBackExactly) {
    auto screen = pattern(1920, 1080, 1);
    // Painted before the capturer opens, so the very first frame must already show it.
    client_->put_root(0, 0, 1920, 1080, screen);

    auto opened = backend().open_capturer();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& capturer = *opened.value();
    auto monitors = capturer.monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].index, 0u);
    EXPECT_EQ(monitors[0].width, 1920u);
    EXPECT_EQ(monitors[0].height, 1080u);
    EXPECT_EQ(monitors[0].scale, 1.0f);
    EXPECT_FALSE(monitors[0].name.empty());

    auto frame = run(capturer.next_frame());
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    EXPECT_EQ(frame->format, PixelFormat::Bgra);
    EXPECT_EQ(frame->monitor, 0u);
    EXPECT_EQ(frame->left, 0);
    EXPECT_EQ(frame->top, 0);
    EXPECT_EQ(frame->width, 1920u);
    EXPECT_EQ(frame->height, 1080u);
    // The size must match before the bytes are compared: std::equal takes its length from the
    // painted picture alone and would read past a shorter frame.
    ASSERT_EQ(frame->data.size(), screen.size());
    EXPECT_TRUE(std::equal(screen.begin(), screen.end(), frame->data.data()));
}

// Splits one 3200 pixel wide screen into two monitors side by side, 1920 + 1280. The right one is
// only 1024 high, so 56 rows below it belong to neither.
class X11TwoMonitors : public X11Fixture {
protected:
    std::string screen() const override { return "3200x1080x24"; }
    void SetUp() override {
        X11Fixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function. Without this
        // check the code below would go on with a server that may not have started.
        if (IsSkipped() || HasFatalFailure()) return;
        // The geometry is width/mm x height/mm + x + y. RIGHT starts at x = 1920, exactly where
        // LEFT ends, and is tied to no output.
        if (server_->run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "screen"}) != 0 ||
            server_->run({"xrandr", "--setmonitor", "RIGHT", "1280/338x1024/270+1920+0", "none"}) != 0)
            GTEST_SKIP() << "xrandr --setmonitor not available (Debian package x11-xserver-utils)";
    }
};

TEST_F(X11TwoMonitors, EnumerateAndCaptureSeparately) {
    auto left = pattern(1920, 1080, 2), right = pattern(1280, 1024, 3);
    // Must come before the two patterns, which it would otherwise paint over. It gives the strip
    // below the right monitor a defined colour.
    client_->fill_root(0, 0, 3200, 1080, 0x000000);
    client_->put_root(0, 0, 1920, 1080, left);
    client_->put_root(1920, 0, 1280, 1024, right);

    auto opened = backend().open_capturer();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& capturer = *opened.value();
    auto monitors = capturer.monitors();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0], (MonitorInfo{0, "LEFT", 1920, 1080, 1.0f, false}));
    EXPECT_EQ(monitors[1], (MonitorInfo{1, "RIGHT", 1280, 1024, 1.0f, false}));

    auto first = run(capturer.next_frame());
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_EQ(first->monitor, 0u);
    EXPECT_EQ(first->width, 1920u);
    ASSERT_EQ(first->data.size(), left.size());
    EXPECT_TRUE(std::equal(left.begin(), left.end(), first->data.data()));

    ASSERT_TRUE(capturer.select_monitor(1).ok());
    auto second = run(capturer.next_frame());
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->monitor, 1u);
    // The position is in root coordinates, while the data holds this monitor's pixels alone,
    // starting at its own top left corner.
    EXPECT_EQ(second->left, 1920);
    EXPECT_EQ(second->top, 0);
    EXPECT_EQ(second->width, 1280u);
    EXPECT_EQ(second->height, 1024u);
    ASSERT_EQ(second->data.size(), right.size());
    EXPECT_TRUE(std::equal(right.begin(), right.end(), second->data.data()));

    EXPECT_EQ(capturer.select_monitor(2).error(), CaptureError::no_such_monitor(2));
}

TEST_F(X11TwoMonitors, PointerOnlyOnTheMonitorItIsOn) {
    auto opened = backend().open_capturer();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& capturer = *opened.value();

    // 480 / 1920 and 270 / 1080 are both 0.25.
    client_->warp_pointer(480, 270);
    auto on_left = run(capturer.next_frame());
    ASSERT_TRUE(on_left.ok());
    EXPECT_TRUE(on_left->cursor_visible);
    EXPECT_FLOAT_EQ(on_left->cursor_x, 0.25f);
    EXPECT_FLOAT_EQ(on_left->cursor_y, 0.25f);

    // In root coordinates this is on the right monitor: (2560 - 1920) / 1280 = 0.5 across and 512
    // / 1024 = 0.5 down.
    client_->warp_pointer(2560, 512);
    ASSERT_TRUE(capturer.select_monitor(0).ok());  // delivers at once, with a fresh pointer sample
    auto elsewhere = run(capturer.next_frame());
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_FALSE(elsewhere->cursor_visible);

    ASSERT_TRUE(capturer.select_monitor(1).ok());
    auto on_right = run(capturer.next_frame());
    ASSERT_TRUE(on_right.ok());
    EXPECT_TRUE(on_right->cursor_visible);
    EXPECT_FLOAT_EQ(on_right->cursor_x, 0.5f);
    EXPECT_FLOAT_EQ(on_right->cursor_y, 0.5f);

    // The pointer stays where it was, in the middle of the right monitor, so only the hidden
    // cursor can make it invisible.
    client_->hide_cursor();
    ASSERT_TRUE(capturer.select_monitor(1).ok());
    auto hidden = run(capturer.next_frame());
    ASSERT_TRUE(hidden.ok());
    EXPECT_FALSE(hidden->cursor_visible);
}

TEST_F(X11Capture, StillScreenIsHeldBackForTheWindow) {
    const Timings timings{5ms, 300ms};
    client_->put_root(0, 0, 1920, 1080, pattern(1920, 1080, 4));
    auto opened = backend(timings).open_capturer();
    ASSERT_TRUE(opened.ok());
    auto& capturer = *opened.value();

    // The window runs from the first delivery, which comes after this
    // instant; how long a result then takes to reach this thread is the
    // machine's load, not the capturer's.
    const auto before_first = Clock::now();
    auto first = run(capturer.next_frame());
    ASSERT_TRUE(first.ok());
    auto second = run(capturer.next_frame());
    ASSERT_TRUE(second.ok());
    EXPECT_GE(Clock::now() - before_first, timings.capture_unchanged_window);
    EXPECT_EQ(second->data, first->data);
}

TEST_F(X11Capture, ChangesOnTheRootAndInWindowsComeAtOnce) {
    // The window is three times the 10 s limit below, so a frame that arrives within the limit
    // cannot be an unchanged picture whose window ran out.
    const Timings timings{5ms, 30s};
    client_->fill_root(0, 0, 1920, 1080, 0x203040);
    auto opened = backend(timings).open_capturer();
    ASSERT_TRUE(opened.ok());
    auto& capturer = *opened.value();
    ASSERT_TRUE(run(capturer.next_frame()).ok());

    client_->fill_root(100, 200, 50, 50, 0x00ff00);
    auto start = Clock::now();
    auto drawn = run(capturer.next_frame());
    ASSERT_TRUE(drawn.ok());
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(pixel(drawn->data, 1920, 120, 220), 0x00ff00u);
    // Column 99 is the last one left of the green square, so a picture shifted by one pixel would
    // show here.
    EXPECT_EQ(pixel(drawn->data, 1920, 99, 220), 0x203040u);

    // Drawing inside a window above the root is a change of the picture too.
    client_->open_recorder(600, 300, 200, 100);
    client_->fill_recorder(0xff0000);
    start = Clock::now();
    auto window = run(capturer.next_frame());
    ASSERT_TRUE(window.ok());
    EXPECT_LT(Clock::now() - start, 10s);
    // Mapping the window and filling it may come as one picture or two.
    if (pixel(window->data, 1920, 650, 350) != 0xff0000u) {
        window = run(capturer.next_frame());
        ASSERT_TRUE(window.ok());
    }
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(pixel(window->data, 1920, 650, 350), 0xff0000u);
    EXPECT_EQ(pixel(window->data, 1920, 120, 220), 0x00ff00u);
}

// The attempt interval is far longer than the test may take: only the
// server's damage notice can bring the drawing.
TEST_F(X11Capture, DrawingOnAStillScreenComesBeforeTheNextAttempt) {
    // The third value is the hint delay: a look prompted by a notice follows after 5 ms, while the
    // next regular one is 30 s away.
    const Timings timings{30s, 60s, 5ms};
    client_->fill_root(0, 0, 1920, 1080, 0x203040);
    auto opened = backend(timings).open_capturer();
    ASSERT_TRUE(opened.ok());
    auto& capturer = *opened.value();
    ASSERT_TRUE(run(capturer.next_frame()).ok());

    // Drawn once the capturer waits on the still screen.
    std::thread painter([this] {
        // run() blocks the test's thread, so the drawing needs a thread of its own. The pause
        // gives the capturer time to take its look and find the screen still.
        std::this_thread::sleep_for(200ms);
        client_->fill_root(300, 400, 12, 20, 0x1c1c24);
    });
    const auto start = Clock::now();
    auto drawn = run(capturer.next_frame());
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    painter.join();
    ASSERT_TRUE(drawn.ok());
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(pixel(drawn->data, 1920, 305, 410), 0x1c1c24u);
}

TEST_F(X11Capture, LostServerIsAnErrorNotAnExit) {
    auto b = backend({5ms, 30s});
    auto capturer = b.open_capturer();
    ASSERT_TRUE(capturer.ok());
    auto injector = b.open_input_injector();
    ASSERT_TRUE(injector.ok());
    ASSERT_TRUE(run(capturer.value()->next_frame()).ok());

    client_.reset();
    server_->kill_now();

    auto frame = run(capturer.value()->next_frame());
    ASSERT_FALSE(frame.ok());
    // Only the kind is checked for the first failure. From the second attempt on, the text must be
    // the one for a lost connection.
    EXPECT_EQ(frame.error().kind(), CaptureError::Kind::Failed);
    auto again = run(capturer.value()->next_frame());
    EXPECT_EQ(again.error(), CaptureError::failed("Verbindung zum X-Server verloren"));

    auto input = injector.value()->inject(MouseMove{0.5f, 0.5f}, {0, 0, 1920, 1080});
    ASSERT_FALSE(input.ok());
    EXPECT_EQ(input.error(), InputError::invalid("Eingabe konnte nicht ausgeführt werden"));
    // Both are destroyed here, with the server gone, so that their cleanup on a dead connection is
    // part of the test.
    capturer.value().reset();
    injector.value().reset();
}

// Works on the source without a capturer, so the test itself chooses which earlier grab serves as
// the reference.
TEST_F(X11Capture, SourceTrustsTheChangeHintOnlyForThePictureItLastSaw) {
    auto connection = x11::Connection::open(server_->display());
    ASSERT_TRUE(connection.ok());
    auto created = x11::X11ScreenSource::create(std::move(connection).value());
    ASSERT_TRUE(created.ok()) << created.error();
    auto& source = *created.value();
    // Xvfb offers both; without them every attempt would copy the screen.
    EXPECT_TRUE(source.uses_shared_memory());
    EXPECT_TRUE(source.uses_damage());

    const ScreenRect rect{0, 0, 1920, 1080};
    auto grab = [&](const Grab* reference, bool force) {
        GrabRequest r;
        r.rect = rect;
        r.force = force;
        // Bytes and generation must come from the same grab. With no reference the source has
        // nothing to compare with and must return the picture.
        if (reference) {
            r.has_reference = true;
            r.reference = reference->bytes;
            r.reference_generation = reference->generation;
        }
        auto g = source.grab(r);
        EXPECT_TRUE(g.ok()) << g.error();
        return std::move(g).value();
    };

    client_->fill_root(0, 0, 1920, 1080, 0x101010);
    Grab a = grab(nullptr, false);
    ASSERT_FALSE(a.identical);
    EXPECT_EQ(pixel(a.bytes, 1920, 5, 5), 0x101010u);
    EXPECT_TRUE(grab(&a, false).identical);
    EXPECT_TRUE(grab(&a, true).identical);  // looked at again, still the same

    client_->fill_root(10, 10, 4, 4, 0xabcdef);
    Grab b = grab(&a, false);
    ASSERT_FALSE(b.identical);
    EXPECT_NE(b.generation, a.generation);
    EXPECT_EQ(pixel(b.bytes, 1920, 11, 11), 0xabcdefu);

    // b was never delivered (its caller gave up): asked against a again with
    // nothing drawn since, the source must not call the screen unchanged.
    Grab again = grab(&a, false);
    ASSERT_FALSE(again.identical);
    EXPECT_EQ(again.bytes, b.bytes);

    // Drawing back what a showed is identical to a, though something was drawn.
    client_->fill_root(10, 10, 4, 4, 0x101010);
    EXPECT_TRUE(grab(&a, false).identical);

    GrabRequest empty;
    // Left equals right, so the width is 0 although the height is 95. The source must refuse this
    // with an error, not return an empty picture.
    empty.rect = {5, 5, 5, 100};
    auto none = source.grab(empty);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Monitor ohne Fläche");
}

TEST(X11Backend, UnreachableDisplay) {
    asio::thread_pool pool(1);
    // Constructing the backend succeeds without a server; the failure shows up in each open call,
    // as the same reason behind a different prefix.
    X11Backend b({":9997", pool.get_executor(), {}});
    auto capturer = b.open_capturer();
    ASSERT_FALSE(capturer.ok());
    EXPECT_EQ(capturer.error().message(), "Aufnahme fehlgeschlagen: X-Server :9997 nicht erreichbar");
    auto injector = b.open_input_injector();
    ASSERT_FALSE(injector.ok());
    EXPECT_EQ(injector.error().message(),
              "Eingabe-Injektion nicht verfügbar: X-Server :9997 nicht erreichbar");
}

TEST(X11Backend, OpensTheOpenH264Encoder) {
    asio::thread_pool pool(1);
    // The display is again the unreachable one: opening an encoder must work without an X server.
    X11Backend b({":9997", pool.get_executor(), {}});
    auto encoder = b.open_encoder(640, 480, 1000, 30);
    ASSERT_TRUE(encoder.ok());
    EXPECT_EQ(encoder.value()->codec(), VideoCodec::H264);
    EXPECT_EQ(encoder.value()->display_name(), "OpenH264 (Software)");
}

}  // namespace
}  // namespace kestavon::remote

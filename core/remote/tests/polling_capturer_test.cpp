#include "remote/polling_capturer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/oneshot.h"
#include "support/general/virtual_time.h"
#include "support/remote/fake_backend.h"

namespace kestavon::remote {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::monitor_record;

// A screen whose content the test sets; it answers like a real source: a grab
// is identical when the content equals the reference. Its change hint is a
// pipe the test writes to; a grab reads what is in it, as the X source reads
// its connection's notices, unless the test keeps the hint standing.
class FakeScreen final : public ScreenSource {
public:
    FakeScreen() {
        if (::pipe2(hint_, O_NONBLOCK | O_CLOEXEC) != 0) hint_[0] = hint_[1] = -1;
    }
    ~FakeScreen() override {
        for (int fd : hint_)
            if (fd >= 0) ::close(fd);
    }
    int change_hint() const override { return offer_hint_ ? hint_[0] : -1; }
    void offer_hint(bool offer) { offer_hint_ = offer; }
    // Something was drawn: the hint turns readable.
    void hint() { (void)!::write(hint_[1], "d", 1); }
    void keep_hint_standing(bool keep) { keep_hint_ = keep; }
    // The next grab answers with the content as it is, then the content
    // turns to `fill`, and the grab says it saw that drawing.
    void drawn_after_next_grab(std::uint8_t fill) {
        std::lock_guard lock(m_);
        drawn_after_next_ = fill;
    }

    rt::Result<Grab, std::string> grab(const GrabRequest& request) override {
        if (!keep_hint_) {
            char sink[64];
            while (::read(hint_[0], sink, sizeof sink) > 0) {
            }
        }
        if (active_.fetch_add(1) > 0) overlapped_ = true;
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !held_; });
        ++grabs_;
        forced_.push_back(request.force);
        struct Done {
            std::atomic<int>& a;
            ~Done() { a.fetch_sub(1); }
        } done{active_};
        if (throw_next_) {
            throw_next_ = false;
            throw std::runtime_error("kaputt");
        }
        if (!fail_next_.empty()) return rt::err(std::exchange(fail_next_, {}));
        auto bytes = content_for(request.rect);
        Grab g;
        g.pointer = pointer_;
        if (request.has_reference && request.reference == bytes) {
            g.identical = true;
        } else {
            g.bytes = std::move(bytes);
            g.generation = ++generation_;
        }
        if (drawn_after_next_) {
            fill_ = *std::exchange(drawn_after_next_, std::nullopt);
            g.drawn_since = true;
        }
        return g;
    }

    void set_fill(std::uint8_t v) {
        std::lock_guard lock(m_);
        fill_ = v;
    }
    void hold(bool h) {
        {
            std::lock_guard lock(m_);
            held_ = h;
        }
        cv_.notify_all();
    }
    void fail_next(std::string text) {
        std::lock_guard lock(m_);
        fail_next_ = std::move(text);
    }
    void throw_next() {
        std::lock_guard lock(m_);
        throw_next_ = true;
    }
    void set_pointer(PointerSample p) {
        std::lock_guard lock(m_);
        pointer_ = p;
    }
    int grabs() {
        std::lock_guard lock(m_);
        return grabs_;
    }
    std::vector<bool> forced() {
        std::lock_guard lock(m_);
        return forced_;
    }
    bool overlapped() const { return overlapped_; }

private:
    rt::SharedBytes content_for(const ScreenRect& r) const {
        std::vector<std::uint8_t> b(std::size_t(r.right - r.left) * (r.bottom - r.top) * 4,
                                    static_cast<std::uint8_t>(fill_ + r.left));
        return rt::SharedBytes(std::move(b));
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    std::uint8_t fill_ = 1;
    std::string fail_next_;
    bool throw_next_ = false;
    PointerSample pointer_{};
    int grabs_ = 0;
    std::vector<bool> forced_;
    std::uint64_t generation_ = 0;
    std::atomic<int> active_{0};
    std::atomic<bool> overlapped_{false};
    std::optional<std::uint8_t> drawn_after_next_;
    int hint_[2] = {-1, -1};
    bool offer_hint_ = false;
    std::atomic<bool> keep_hint_{false};
};

// The capturer on virtual time: its pacing is measured exactly, and a grab
// held on the pool holds the time with it, so nothing here depends on how
// fast the machine is.
class PollingCapturerTest : public testing::Test {
protected:
    void make(Timings timings, bool second_primary = false, bool hint = false) {
        timings.clock = vt_.clock().get();
        screen_ = std::make_shared<FakeScreen>();
        screen_->offer_hint(hint);
        capturer_ = std::make_unique<PollingCapturer>(
            std::vector<MonitorRecord>{monitor_record(0, 0, 40, 20, false), monitor_record(1, 40, 30, 10, second_primary)},
            screen_, pool_.get_executor(), timings);
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        return vt_.run(std::move(op), 10min);
    }

    rt::Result<CapturedFrame, CaptureError> next() { return run(capturer_->next_frame()); }

    // next_frame raced against `after` of virtual time; true when the time
    // ran out first.
    bool abandon_next_after(std::chrono::milliseconds after) {
        auto race = [this, after]() -> asio::awaitable<bool> {
            auto r = co_await (capturer_->next_frame() || vt_.clock()->sleep_for(after));
            co_return r.index() == 1;
        };
        return run(race());
    }

    // next_frame abandoned as soon as it waits (for a grab held on the pool,
    // say), as a command arriving then abandons it; true when it was.
    bool abandon_next_when_waiting() {
        auto [tx, rx] = rt::oneshot<int>();
        std::optional<bool> abandoned;
        auto race = [this, &abandoned, &rx = rx]() -> asio::awaitable<void> {
            auto r = co_await (capturer_->next_frame() || rx.receive());
            abandoned = r.index() == 1;
        };
        asio::co_spawn(vt_.executor(), race(), asio::detached);
        vt_.run_ready();
        (void)tx.send(1);
        vt_.run_until([&] { return abandoned.has_value(); }, 0s);
        return abandoned.value_or(false);
    }

    // next_frame started and waiting, `meanwhile` done, then run to its end.
    rt::Result<CapturedFrame, CaptureError> next_after(const std::function<void()>& meanwhile) {
        std::optional<rt::Result<CapturedFrame, CaptureError>> got;
        auto attempt = [this, &got]() -> asio::awaitable<void> {
            got.emplace(co_await capturer_->next_frame());
        };
        asio::co_spawn(vt_.executor(), attempt(), asio::detached);
        vt_.run_ready();
        meanwhile();
        if (!vt_.run_until([&] { return got.has_value(); }, 10min)) throw std::runtime_error("kein Bild");
        return std::move(*got);
    }

    testsupport::VirtualTime vt_;
    asio::thread_pool pool_{1};
    std::shared_ptr<FakeScreen> screen_;
    std::unique_ptr<PollingCapturer> capturer_;
};

TEST_F(PollingCapturerTest, FirstPictureAtOnceThenAStillScreenIsHeldBackForTheWindow) {
    const Timings timings{5ms, 150ms};
    make(timings);
    auto first = next();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->data.size(), 40u * 20 * 4);
    EXPECT_EQ(first->width, 40u);
    EXPECT_EQ(first->height, 20u);
    EXPECT_EQ(screen_->grabs(), 1);
    EXPECT_EQ(vt_.elapsed(), 0ms);

    auto second = next();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(vt_.elapsed(), timings.capture_unchanged_window);
    EXPECT_EQ(second->data, first->data);
    EXPECT_EQ(second->captured_at, first->captured_at + timings.capture_unchanged_window);

    // Looked at every attempt interval meanwhile (0, 5, ... 150 ms), never
    // more often; the last look ignores the change hint.
    EXPECT_EQ(screen_->grabs(), 1 + 31);
    auto forced = screen_->forced();
    EXPECT_TRUE(forced.back());
    EXPECT_EQ(std::count(forced.begin(), forced.end(), true), 1);
    EXPECT_EQ(vt_.clock()->sleepers(), 0u);
}

TEST_F(PollingCapturerTest, ChangedPictureComesAtOnce) {
    make({5ms, 10s});
    auto first = next();
    ASSERT_TRUE(first.ok());
    screen_->set_fill(9);
    auto second = next();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(vt_.elapsed(), 0ms);
    EXPECT_EQ(second->data[0], 9);
    EXPECT_NE(second->data, first->data);
}

// The attempt interval is far longer than the test takes: only the hint can
// bring the change.
TEST_F(PollingCapturerTest, DrawingHintedOnAStillScreenComesBeforeTheNextAttempt) {
    make({30s, 60s, 5ms}, false, /*hint=*/true);
    auto first = next();
    ASSERT_TRUE(first.ok());
    auto second = next_after([&] {
        // Until the capturer pauses after a look that found the screen still.
        ASSERT_TRUE(vt_.run_until([&] { return vt_.clock()->sleepers() == 1; }, 0s));
        screen_->set_fill(7);
        screen_->hint();
    });
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(vt_.elapsed(), 5ms);  // the hint delay after the hint
    EXPECT_EQ(second->data[0], 7);
    // One look found the screen still, the hinted one the change.
    EXPECT_EQ(screen_->grabs(), 3);
}

TEST_F(PollingCapturerTest, HintThatWasThereBeforeThePauseCounts) {
    make({30s, 60s, 5ms}, false, /*hint=*/true);
    ASSERT_TRUE(next().ok());
    // Drawn (and hinted) while the grab that found the screen still ran:
    // the hint stands when the pause begins.
    screen_->hold(true);
    auto second = next_after([&] {
        // The held grab is under way (or queued): the drawing lands during it.
        screen_->keep_hint_standing(true);
        screen_->hint();
        screen_->hold(false);
        vt_.run_until([&] { return vt_.clock()->sleepers() == 1; }, 0s);  // the pause began
        screen_->set_fill(5);
        screen_->keep_hint_standing(false);
    });
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(vt_.elapsed(), 5ms);
    EXPECT_EQ(second->data[0], 5);
}

// Drawing the source took in with a grab's replies shows on no descriptor.
TEST_F(PollingCapturerTest, DrawingSeenDuringAGrabIsLookedAtAfterTheHintDelay) {
    make({30s, 60s, 5ms}, false, /*hint=*/true);
    ASSERT_TRUE(next().ok());
    screen_->drawn_after_next_grab(4);
    auto second = next();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(vt_.elapsed(), 5ms);
    EXPECT_EQ(second->data[0], 4);
    EXPECT_EQ(screen_->grabs(), 3);
}

// A hint that stays readable (drawing that changes nothing, again and again)
// is looked at no more often than the hint delay.
TEST_F(PollingCapturerTest, StandingHintIsLookedAtNoMoreOftenThanTheHintDelay) {
    const Timings timings{30s, 60s, 50ms};
    make(timings, false, /*hint=*/true);
    ASSERT_TRUE(next().ok());
    screen_->keep_hint_standing(true);
    screen_->hint();
    EXPECT_TRUE(abandon_next_after(475ms));
    // Looks at 0, 50, ... 450 ms.
    EXPECT_EQ(screen_->grabs() - 1, 10);
    // The abandoned pause left nothing behind on the clock.
    EXPECT_EQ(vt_.clock()->sleepers(), 0u);
}

TEST_F(PollingCapturerTest, StartsOnThePrimaryMonitor) {
    make({5ms, 10s}, /*second_primary=*/true);
    EXPECT_EQ(capturer_->selected(), 1u);
    auto frame = next();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->monitor, 1u);
    EXPECT_EQ(frame->left, 40);
    EXPECT_EQ(frame->width, 30u);
    auto list = capturer_->monitors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (MonitorInfo{1, "M1", 30, 10, 1.0f, true}));
}

TEST_F(PollingCapturerTest, SelectingAMonitorDeliversItsPictureAtOnce) {
    make({5ms, 10s});
    ASSERT_TRUE(next().ok());

    auto bad = capturer_->select_monitor(2);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), CaptureError::no_such_monitor(2));
    EXPECT_EQ(capturer_->selected(), 0u);

    ASSERT_TRUE(capturer_->select_monitor(1).ok());
    auto other = next();
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(other->monitor, 1u);
    EXPECT_EQ(other->left, 40);
    EXPECT_EQ(other->top, 0);
    EXPECT_EQ(other->width, 30u);
    EXPECT_EQ(other->height, 10u);
    EXPECT_EQ(other->data.size(), 30u * 10 * 4);

    // Back on the first monitor, unchanged as it is, its picture comes at once too.
    ASSERT_TRUE(capturer_->select_monitor(0).ok());
    auto back = next();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->monitor, 0u);
    EXPECT_EQ(vt_.elapsed(), 0ms);
}

TEST_F(PollingCapturerTest, AbandonedCaptureLeavesTheCapturerAsItWas) {
    make({5ms, 10s});
    auto first = next();
    ASSERT_TRUE(first.ok());

    screen_->set_fill(7);
    screen_->hold(true);
    EXPECT_TRUE(abandon_next_when_waiting());
    // The abandoned grab still blocks the pool; the next attempt must wait
    // for it instead of running one beside it.
    auto frame = next_after([&] { screen_->hold(false); });
    ASSERT_TRUE(frame.ok());
    // The abandoned picture was never delivered, so the change still counts.
    EXPECT_EQ(frame->data[0], 7);
    EXPECT_FALSE(screen_->overlapped());
    EXPECT_EQ(screen_->grabs(), 2);
}

TEST_F(PollingCapturerTest, AbandonedAttemptsDoNotPileUpBehindEachOther) {
    make({5ms, 10s});
    ASSERT_TRUE(next().ok());
    ASSERT_EQ(screen_->grabs(), 1);

    // Commands arriving one after another while a slow grab runs: each
    // abandons its attempt, none may queue a grab of its own behind it.
    screen_->set_fill(7);
    screen_->hold(true);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(abandon_next_when_waiting());
    auto frame = next_after([&] { screen_->hold(false); });
    ASSERT_TRUE(frame.ok());
    // The next attempt took the abandoned grab's picture.
    EXPECT_EQ(frame->data[0], 7);
    EXPECT_EQ(screen_->grabs(), 2);
}

TEST_F(PollingCapturerTest, AbandonedGrabOfAnotherMonitorIsNotDelivered) {
    make({5ms, 10s});
    ASSERT_TRUE(next().ok());
    screen_->set_fill(7);
    screen_->hold(true);
    EXPECT_TRUE(abandon_next_when_waiting());
    ASSERT_TRUE(capturer_->select_monitor(1).ok());
    screen_->hold(false);
    auto frame = next();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->monitor, 1u);
    EXPECT_EQ(frame->data.size(), 30u * 10 * 4);
    EXPECT_EQ(screen_->grabs(), 3);
}

TEST_F(PollingCapturerTest, MovedPointerOnAStillScreenDeliversThePictureAgain) {
    make({5ms, 10s});
    screen_->set_pointer({true, true, 10, 5});
    auto first = next();
    ASSERT_TRUE(first.ok());

    screen_->set_pointer({true, true, 20, 10});
    auto moved = next();
    ASSERT_TRUE(moved.ok());
    EXPECT_EQ(vt_.elapsed(), 0ms);
    EXPECT_EQ(moved->data, first->data);
    EXPECT_TRUE(moved->cursor_visible);
    EXPECT_FLOAT_EQ(moved->cursor_x, 0.5f);
    EXPECT_FLOAT_EQ(moved->cursor_y, 0.5f);

    // Leaving the monitor hides the pointer: that is a change too.
    screen_->set_pointer({true, true, 45, 5});
    auto left = next();
    ASSERT_TRUE(left.ok());
    EXPECT_FALSE(left->cursor_visible);

    // A hidden pointer that moves on elsewhere, or a pointer that stays, is not.
    screen_->set_pointer({true, true, 60, 8});
    EXPECT_TRUE(abandon_next_after(60ms));
    EXPECT_TRUE(abandon_next_after(60ms));
}

TEST_F(PollingCapturerTest, FailedAttemptChangesNothing) {
    make({5ms, 10s});
    screen_->fail_next("XShmGetImage fehlgeschlagen");
    auto failed = next();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Aufnahme fehlgeschlagen: XShmGetImage fehlgeschlagen");

    screen_->throw_next();
    auto thrown = next();
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error(), CaptureError::failed("kaputt"));

    // Nothing was delivered yet, so the next picture still comes at once.
    auto frame = next();
    ASSERT_TRUE(frame.ok());
}

TEST_F(PollingCapturerTest, PointerIsSampledWithThePicture) {
    make({5ms, 10s});
    screen_->set_pointer({true, true, 10, 5});
    auto frame = next();
    ASSERT_TRUE(frame.ok());
    EXPECT_TRUE(frame->cursor_visible);
    EXPECT_FLOAT_EQ(frame->cursor_x, 0.25f);
    EXPECT_FLOAT_EQ(frame->cursor_y, 0.25f);
}

TEST(PointerFraction, VisibleOnlyOnTheMonitorWithACursorShown) {
    const MonitorRecord m = monitor_record(1, 1920, 1280, 1024, false);
    struct Case {
        const char* name;
        PointerSample p;
        PointerFraction want;
    };
    const Case cases[] = {
        {"top left", {true, true, 1920, 0}, {true, 0.0f, 0.0f}},
        {"middle", {true, true, 2560, 512}, {true, 0.5f, 0.5f}},
        {"right and bottom edge", {true, true, 3200, 1024}, {true, 1.0f, 1.0f}},
        {"on the monitor to the left", {true, true, 1919, 10}, {}},
        {"below", {true, true, 2000, 1025}, {}},
        {"hidden cursor", {true, false, 2560, 512}, {}},
        {"another X screen", {false, true, 2560, 512}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointerFraction got = pointer_fraction(c.p, m);
        EXPECT_EQ(got.visible, c.want.visible);
        EXPECT_FLOAT_EQ(got.x, c.want.x);
        EXPECT_FLOAT_EQ(got.y, c.want.y);
    }
    MonitorRecord empty = monitor_record(0, 0, 0, 0, true);
    EXPECT_FALSE(pointer_fraction({true, true, 0, 0}, empty).visible);
}

}  // namespace
}  // namespace kestavon::remote

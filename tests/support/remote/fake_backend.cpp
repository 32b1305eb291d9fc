/*
 * Stands in for screen capture, video encoding and input injection in tests, with all three
 * working on one mutex-guarded state. A test queues pictures and failures through the backend; the
 * capturer, encoder and injector it opens consume them and log what they were asked to do, and the
 * accessors return copies of those logs. Changes are announced through a versioned watch, on which
 * both a capture without a picture and until() sleep. Both subscribe before their first look, so
 * that nothing slips in between looking and waiting. The opened objects share ownership of the
 * state and may outlive the backend.
 */
#include "support/remote/fake_backend.h"

#include <algorithm>
#include <cstring>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/watch.h"

namespace kestavon::testsupport {

using remote::CaptureError;
using remote::FramePlacement;
using remote::InputError;
using remote::InputEvent;
using remote::MonitorRecord;
using video::CapturedFrame;
using video::VideoError;

using Picture = std::variant<CapturedFrame, CaptureError>;

struct FakeBackend::State {
    mutable std::mutex m;
    // Filled in by the constructor and not changed afterwards, which is why the clock can be read
    // without m.
    FakeBackendConfig config;
    // Pictures and errors share one queue, so captures meet them in the order in which the test
    // pushed them.
    std::deque<Picture> pictures;
    // A position in config.monitors; select_monitor checks the range before storing here, since
    // picture_of_selected indexes without a check.
    std::uint32_t selected = 0;
    // Used for interval pictures only; it wraps from 255 to 0.
    std::uint8_t next_fill = 1;
    // When the next picture of frame_interval is due.
    std::optional<rt::Clock::time_point> next_due;
    // Bumped, under m, by everything that changes what the accessors show.
    rt::WatchSender<std::uint64_t> changes{std::uint64_t{0}};
    std::uint64_t version = 0;
    // The caller holds m. The version rises with each call, so every send carries a new value.
    void changed() { changes.send(++version); }

    std::optional<CaptureError> open_capturer_error;
    std::optional<VideoError> open_encoder_error;
    std::optional<VideoError> next_encode_error;
    bool skip_next_encode = false;
    std::optional<InputError> open_injector_error;
    bool refuse_injections = false;

    std::vector<std::uint32_t> selections;
    std::vector<OpenEncoderCall> opened_encoders;
    std::vector<EncodeCall> encodes;
    std::vector<RateCall> rates;
    std::vector<InjectCall> injections;
    std::vector<remote::SyntheticInput> released_on_end;
    int capturers_open = 0;
    int injectors_open = 0;
    int waiting_captures = 0;
    int abandoned_captures = 0;

    // The caller holds m, the mutex; inside, that name means the monitor. Each pixel takes 4
    // bytes, so 1920 x 1080 gives 8,294,400 bytes, and widening to size_t first keeps the product
    // from overflowing 32 bits.
    CapturedFrame picture_of_selected(std::uint8_t fill) const {
        const MonitorRecord& m = config.monitors[selected];
        CapturedFrame f;
        f.captured_at = config.clock->now();
        f.data = rt::SharedBytes(std::vector<std::uint8_t>(std::size_t{m.width} * m.height * 4, fill));
        f.monitor = m.index;
        f.left = m.left;
        f.top = m.top;
        f.width = m.width;
        f.height = m.height;
        return f;
    }
};

// The right edge lies one past the last pixel: left 1920 and width 1280 give 3200, and a monitor
// at -1920 with width 1920 ends at 0.
MonitorRecord monitor_record(std::uint32_t index, std::int32_t left, std::uint32_t w, std::uint32_t h,
                             bool primary) {
    MonitorRecord m;
    m.name = "M" + std::to_string(index);
    m.index = index;
    m.left = left;
    m.top = 0;
    m.right = left + static_cast<std::int32_t>(w);
    m.bottom = static_cast<std::int32_t>(h);
    m.width = w;
    m.height = h;
    m.primary = primary;
    return m;
}

namespace {

class FakeCapturer final : public remote::ScreenCapturer {
public:
    explicit FakeCapturer(std::shared_ptr<FakeBackend::State> s) : s_(std::move(s)) {}
    // Undoes the increment made in open_capturer and announces it, so a test can wait for the
    // release.
    ~FakeCapturer() override {
        std::lock_guard lock(s_->m);
        --s_->capturers_open;
        s_->changed();
    }

    std::vector<remote::MonitorInfo> monitors() const override {
        std::lock_guard lock(s_->m);
        std::vector<remote::MonitorInfo> out;
        for (const MonitorRecord& m : s_->config.monitors) out.push_back(remote::to_monitor_info(m));
        return out;
    }

    // Only a valid index is stored and logged. Pictures already in the queue keep the monitor they
    // were made for.
    rt::Result<void, CaptureError> select_monitor(std::uint32_t index) override {
        std::lock_guard lock(s_->m);
        if (index >= s_->config.monitors.size()) return rt::err(CaptureError::no_such_monitor(index));
        s_->selected = index;
        s_->selections.push_back(index);
        s_->changed();
        return rt::ok<CaptureError>();
    }

    // A queued picture or error wins over an interval picture; with neither at hand the capture
    // waits and then looks again, because a wake-up only says that something changed.
    asio::awaitable<rt::Result<CapturedFrame, CaptureError>> next_frame() override {
        using namespace asio::experimental::awaitable_operators;
        // Subscribed before the first look, so no push after it goes unseen.
        rt::WatchReceiver<std::uint64_t> pushes = s_->changes.subscribe();
        const rt::Clock& clock = *s_->config.clock;
        std::optional<std::chrono::milliseconds> interval;
        rt::Clock::time_point due{};
        {
            std::lock_guard lock(s_->m);
            interval = s_->config.frame_interval;
            if (interval) {
                // The first capture starts the schedule. It lives in the shared state, so later
                // captures carry on with it instead of each counting a fresh interval.
                if (!s_->next_due) s_->next_due = clock.now() + *interval;
                due = *s_->next_due;
            }
        }
        // Woken by every change of the backend (a push among them) and, with
        // an interval, when the next picture is due; cancelling the wait (a
        // lost race) leaves the queue untouched.
        for (;;) {
            {
                std::lock_guard lock(s_->m);
                if (!s_->pictures.empty()) {
                    Picture p = std::move(s_->pictures.front());
                    s_->pictures.pop_front();
                    s_->changed();
                    if (auto* e = std::get_if<CaptureError>(&p)) co_return rt::err(std::move(*e));
                    co_return std::get<CapturedFrame>(std::move(p));
                }
                const auto now = clock.now();
                // With an interval of 100 ms and a picture due at 1000, a capture at 1030 makes
                // the next one due at 1100, whereas a capture at 1350 makes it due at 1350, so the
                // following capture returns at once.
                if (interval && now >= due) {
                    // The next one an interval after this one was due, but
                    // no earlier than now: a capture more than an interval
                    // late gets one waiting picture, not a burst of them.
                    s_->next_due = std::max(due + *interval, now);
                    co_return s_->picture_of_selected(s_->next_fill++);
                }
                // Nothing yet: this capture waits. Its own change is marked
                // seen under the same lock as the look above, so the wait
                // wakes on the next change of anyone else (a push included)
                // instead of at once on its own, which spun for ever on a
                // clock that moves only when nothing runs.
                ++s_->waiting_captures;
                s_->changed();
                (void)pushes.get_and_mark_seen();
            }
            // The catch only notes the cancellation, so the bookkeeping below is shared by a woken
            // and a cancelled wait and waiting_captures comes down in both cases.
            bool abandoned = false;
            try {
                if (interval)
                    (void)co_await (pushes.changed() || clock.sleep_until(due));
                else
                    (void)co_await pushes.changed();
            } catch (const std::system_error&) {
                abandoned = true;
            }
            {
                std::lock_guard lock(s_->m);
                --s_->waiting_captures;
                if (abandoned) ++s_->abandoned_captures;
                s_->changed();
            }
            if (abandoned) co_return rt::err(CaptureError::failed("abgebrochen"));
        }
    }

private:
    std::shared_ptr<FakeBackend::State> s_;
};

class FakeEncoder final : public video::VideoEncoder {
public:
    // Sizes are rounded down to even numbers, so 1367 becomes 1366; encode rounds the same way
    // before it compares.
    FakeEncoder(std::shared_ptr<FakeBackend::State> s, std::uint32_t w, std::uint32_t h, std::uint32_t kbps,
                std::uint32_t fps)
        : s_(std::move(s)), width_(w & ~1u), height_(h & ~1u), kbps_(kbps), fps_(fps) {
        std::lock_guard lock(s_->m);
        // A copy of its own, because display_name hands out a view of it without taking the lock.
        name_ = s_->config.encoder_name;
    }

    video::VideoCodec codec() const override { return video::VideoCodec::H264; }
    std::string_view display_name() const override { return name_; }

    // The checks run in a fixed order: injected error, pixel format, size change, skip. The first
    // two return before pending_ and sequence_ are touched and log no call, so a keyframe still
    // owed stays owed.
    rt::Result<video::EncodedFrame, VideoError> encode(const CapturedFrame& frame, bool force) override {
        std::lock_guard lock(s_->m);
        if (s_->next_encode_error) {
            VideoError e = std::move(*s_->next_encode_error);
            // Moving the error out leaves the optional engaged, so without the reset every later
            // encode would fail as well.
            s_->next_encode_error.reset();
            return rt::err(std::move(e));
        }
        if (frame.format != video::PixelFormat::Bgra)
            return rt::err(VideoError::encoder("Encoder erwartet BGRA"));
        const std::uint32_t ew = frame.width & ~1u, eh = frame.height & ~1u;
        // A new size calls for a keyframe. The rounded sizes are compared, so going from 1366 to
        // 1367 wide is no change.
        if (ew != width_ || eh != height_) {
            width_ = ew, height_ = eh;
            pending_ = true;
        }
        // The skipped picture uses up no sequence number. A keyframe asked for here, or owed from
        // before, is carried in pending_ to the next picture.
        if (s_->skip_next_encode) {
            s_->skip_next_encode = false;
            pending_ = pending_ || force;
            s_->encodes.push_back({frame.width, frame.height, force, false, frame.captured_at});
            return video::EncodedFrame{rt::SharedBytes(std::vector<std::uint8_t>{}), ew, eh,
                                       video::VideoCodec::H264, false};
        }
        const bool keyframe = force || pending_;
        pending_ = false;
        ++sequence_;
        // A recognisable access unit: a start code, an IDR or non-IDR NAL header and the sequence number.
        std::vector<std::uint8_t> bytes = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
        // Least significant byte first, starting at offset 5: sequence 258 is written as 2, 1 and
        // six zeros, which makes a header of 13 bytes.
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(sequence_ >> (8 * i)));
        if (s_->config.sized_for_fps && *s_->config.sized_for_fps > 0) {
            // As a real encoder, a lower frame rate set gives each picture
            // more of the rate.
            const std::size_t fps = std::max<std::uint32_t>(1, std::min(fps_, *s_->config.sized_for_fps));
            // At 8000 kbps with an encoder rate of 30 and sized_for_fps of 60, the lower 30 counts
            // and the unit gets 8000 * 1000 / 8 / 30 = 33333 bytes. The floor of 1 on fps avoids
            // dividing by zero, and the floor on the length keeps the header whole.
            bytes.resize(std::max<std::size_t>(bytes.size(), std::size_t{kbps_} * 1000 / 8 / fps), 0x5a);
        }
        s_->encodes.push_back({frame.width, frame.height, force, keyframe, frame.captured_at});
        s_->changed();
        return video::EncodedFrame{rt::SharedBytes(std::move(bytes)), ew, eh, video::VideoCodec::H264,
                                   keyframe};
    }

    void set_rate(std::uint32_t kbps, std::uint32_t fps) override {
        // As the real encoder: the running instance takes every rate, and no
        // keyframe follows.
        std::lock_guard lock(s_->m);
        s_->rates.push_back({kbps, fps});
        s_->changed();
        // encode reads these under the same lock, so the very next picture is sized by the new
        // rate.
        kbps_ = kbps, fps_ = fps;
    }

private:
    std::shared_ptr<FakeBackend::State> s_;
    std::string name_;
    std::uint32_t width_, height_, kbps_, fps_;
    // Starts true so that the first picture produced is a keyframe.
    bool pending_ = true;
    std::uint64_t sequence_ = 0;
};

class FakeInjector final : public remote::InputInjector {
public:
    explicit FakeInjector(std::shared_ptr<FakeBackend::State> s) : s_(std::move(s)) {}
    ~FakeInjector() override {
        std::lock_guard lock(s_->m);
        --s_->injectors_open;
        // Whatever accepted events left pressed is drained into the shared log, where it can still
        // be read once the injector is gone.
        for (auto& r : held_.take_releases()) s_->released_on_end.push_back(r);
        s_->changed();
    }

    rt::Result<void, InputError> inject(const InputEvent& event, const FramePlacement& placement) override {
        std::lock_guard lock(s_->m);
        auto plan = remote::plan_input(event, placement);
        bool accepted = plan.ok() && !s_->refuse_injections;
        // Logged before either error returns, so failed events are listed too, with accepted
        // false. An event that cannot be planned reports its own error even while refusals are
        // switched on.
        s_->injections.push_back({event, placement, accepted});
        s_->changed();
        if (!plan.ok()) return rt::err(std::move(plan).error());
        if (s_->refuse_injections) return rt::err(InputError::invalid(remote::INVALID_REFUSED));
        // Only accepted steps are noted, so a refused key press leads to no release at the end.
        for (const auto& step : *plan) held_.note(step);
        return rt::ok<InputError>();
    }

private:
    std::shared_ptr<FakeBackend::State> s_;
    remote::HeldInputs held_;
};

MonitorRecord default_monitor() {
    MonitorRecord m;
    m.name = "FAKE-1";
    m.index = 0;
    m.width = 1920;
    m.height = 1080;
    m.primary = true;
    m.right = 1920;
    m.bottom = 1080;
    return m;
}

}  // namespace

FakeBackend::FakeBackend(FakeBackendConfig config) : state_(std::make_shared<State>()) {
    // An empty list gets the default monitor, as picture_of_selected needs at least one entry.
    if (config.monitors.empty()) config.monitors.push_back(default_monitor());
    // Indexes given by the caller are overwritten by position, so records numbered 5 and 9 become
    // 0 and 1 and match what select_monitor accepts.
    for (std::uint32_t i = 0; i < config.monitors.size(); ++i) config.monitors[i].index = i;
    // Has to come before the next line, which moves the monitors away.
    state_->selected = remote::primary_index(config.monitors);
    state_->config = std::move(config);
}

void FakeBackend::push_frame(CapturedFrame frame) {
    std::lock_guard lock(state_->m);
    state_->pictures.emplace_back(std::move(frame));
    state_->changed();
}

// The picture is built now rather than when it is captured, so its monitor and captured_at are
// those of the push.
void FakeBackend::push_picture(std::uint8_t fill) {
    std::lock_guard lock(state_->m);
    state_->pictures.emplace_back(state_->picture_of_selected(fill));
    state_->changed();
}

// The error takes its turn behind the pictures already queued.
void FakeBackend::push_capture_error(CaptureError error) {
    std::lock_guard lock(state_->m);
    state_->pictures.emplace_back(std::move(error));
    state_->changed();
}

// These setters announce nothing, because no accessor shows what they set.
void FakeBackend::fail_open_capturer(CaptureError e) {
    std::lock_guard lock(state_->m);
    state_->open_capturer_error = std::move(e);
}
void FakeBackend::fail_open_encoder(VideoError e) {
    std::lock_guard lock(state_->m);
    state_->open_encoder_error = std::move(e);
}
void FakeBackend::skip_next_encode() {
    std::lock_guard lock(state_->m);
    state_->skip_next_encode = true;
}
void FakeBackend::fail_next_encode(VideoError e) {
    std::lock_guard lock(state_->m);
    state_->next_encode_error = std::move(e);
}
void FakeBackend::fail_open_injector(InputError e) {
    std::lock_guard lock(state_->m);
    state_->open_injector_error = std::move(e);
}
// Stays in force until called again with false, and applies to injectors that are already open.
void FakeBackend::refuse_injections(bool refuse) {
    std::lock_guard lock(state_->m);
    state_->refuse_injections = refuse;
}

std::vector<std::uint32_t> FakeBackend::selected_monitors() const {
    std::lock_guard lock(state_->m);
    return state_->selections;
}
std::vector<OpenEncoderCall> FakeBackend::opened_encoders() const {
    std::lock_guard lock(state_->m);
    return state_->opened_encoders;
}
std::vector<EncodeCall> FakeBackend::encodes() const {
    std::lock_guard lock(state_->m);
    return state_->encodes;
}
std::vector<RateCall> FakeBackend::rates() const {
    std::lock_guard lock(state_->m);
    return state_->rates;
}
std::vector<InjectCall> FakeBackend::injections() const {
    std::lock_guard lock(state_->m);
    return state_->injections;
}
std::vector<remote::SyntheticInput> FakeBackend::released_on_end() const {
    std::lock_guard lock(state_->m);
    return state_->released_on_end;
}
int FakeBackend::capturers_open() const {
    std::lock_guard lock(state_->m);
    return state_->capturers_open;
}
int FakeBackend::waiting_captures() const {
    std::lock_guard lock(state_->m);
    return state_->waiting_captures;
}
int FakeBackend::abandoned_captures() const {
    std::lock_guard lock(state_->m);
    return state_->abandoned_captures;
}
int FakeBackend::injectors_open() const {
    std::lock_guard lock(state_->m);
    return state_->injectors_open;
}

rt::Result<std::unique_ptr<remote::ScreenCapturer>, CaptureError> FakeBackend::open_capturer() const {
    std::lock_guard lock(state_->m);
    // The error is copied and stays set, so later opens fail too, unlike an encode error, which is
    // used up once.
    if (state_->open_capturer_error) return rt::err(*state_->open_capturer_error);
    ++state_->capturers_open;
    state_->changed();
    // Every open goes back to the primary monitor, whatever an earlier capturer had selected.
    state_->selected = remote::primary_index(state_->config.monitors);
    return std::unique_ptr<remote::ScreenCapturer>(new FakeCapturer(state_));
}

rt::Result<std::unique_ptr<video::VideoEncoder>, VideoError> FakeBackend::open_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t kbps, std::uint32_t fps) const {
    {
        // The lock ends with this block because the FakeEncoder constructor takes m itself, and
        // locking a std::mutex twice on one thread would deadlock.
        std::lock_guard lock(state_->m);
        if (state_->open_encoder_error) return rt::err(*state_->open_encoder_error);
        state_->opened_encoders.push_back({width, height, kbps, fps});
        state_->changed();
    }
    return std::unique_ptr<video::VideoEncoder>(new FakeEncoder(state_, width, height, kbps, fps));
}

rt::Result<std::unique_ptr<remote::InputInjector>, InputError> FakeBackend::open_input_injector() const {
    std::lock_guard lock(state_->m);
    if (state_->open_injector_error) return rt::err(*state_->open_injector_error);
    ++state_->injectors_open;
    state_->changed();
    // Can be built with m held, since this constructor does not lock; the destructor does.
    return std::unique_ptr<remote::InputInjector>(new FakeInjector(state_));
}

asio::awaitable<bool> FakeBackend::until(std::function<bool()> done, std::chrono::milliseconds limit) const {
    using namespace asio::experimental::awaitable_operators;
    // Subscribed before done() is first called, so a change between that look and the wait still
    // wakes it.
    rt::WatchReceiver<std::uint64_t> changes = state_->changes.subscribe();
    const rt::Clock& clock = *state_->config.clock;
    const rt::Clock::time_point deadline = clock.now() + limit;
    for (;;) {
        // Tested ahead of the deadline, so a condition that holds just as time runs out counts as
        // met, and a limit of 0 still gets one look.
        if (done()) co_return true;
        if (clock.now() >= deadline) co_return false;
        (void)co_await (changes.changed() || clock.sleep_until(deadline));
    }
}

}  // namespace kestavon::testsupport

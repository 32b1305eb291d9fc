#include "remote/polling_capturer.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <tuple>
#include <utility>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/off_thread_work.h"

namespace kestavon::remote {
namespace {

using GrabOutcome = std::optional<rt::Result<Grab, std::string>>;  // empty only for a cancelled wait
using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

bool cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

// One grab on the strand. Its outcome waits here until an attempt takes it,
// so an attempt abandoned while the grab runs leaves it to the next.
//
// Each wait rings a doorbell of its own: asio 1.22's buffered channel refuses
// every later try_send once a waiting receive has been cancelled, so a
// channel a cancelled attempt waited on can never carry the outcome.
struct PollingCapturer::PendingGrab {
    ScreenRect rect;
    bool has_reference = false;
    std::uint64_t reference_generation = 0;
    bool force = false;

    std::mutex m;
    std::optional<rt::Result<Grab, std::string>> outcome;  // set once the grab has run
    bool done = false;
    std::shared_ptr<Doorbell> doorbell;  // of the attempt waiting now, if any

    // Whether this grab answers `request`: the same rectangle compared with
    // the same picture, and looked at as closely.
    bool answers(const GrabRequest& request) const {
        return rect == request.rect && has_reference == request.has_reference &&
               (!has_reference || reference_generation == request.reference_generation) &&
               (force || !request.force);
    }

    // Called on the strand once the grab has run.
    void finish(rt::Result<Grab, std::string> result) {
        std::shared_ptr<Doorbell> ring;
        {
            std::lock_guard lock(m);
            outcome = std::move(result);
            done = true;
            ring = std::move(doorbell);
        }
        if (ring) ring->try_send(asio::error_code{}, true);
    }

    // The outcome once the grab has run; empty when the wait was cancelled,
    // and the outcome then stays for the next attempt.
    asio::awaitable<GrabOutcome> wait() {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        std::shared_ptr<Doorbell> ring;
        {
            std::lock_guard lock(m);
            if (!done) {
                ring = std::make_shared<Doorbell>(executor, 1);
                doorbell = ring;
            }
        }
        if (ring) {
            auto [ec, rung] = co_await ring->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec || !rung) co_return GrabOutcome{};
        }
        std::lock_guard lock(m);
        co_return std::move(outcome);
    }
};

PointerFraction pointer_fraction(const PointerSample& p, const MonitorRecord& m) {
    if (!p.on_screen || !p.shown || m.right <= m.left || m.bottom <= m.top) return {};
    float x = static_cast<float>(p.x - m.left) / static_cast<float>(m.right - m.left);
    float y = static_cast<float>(p.y - m.top) / static_cast<float>(m.bottom - m.top);
    bool inside = x >= 0.0f && x <= 1.0f && y >= 0.0f && y <= 1.0f;
    if (!inside) return {};
    return {true, x, y};
}

PollingCapturer::PollingCapturer(std::vector<MonitorRecord> monitors, std::shared_ptr<ScreenSource> source,
                                 asio::any_io_executor blocking, Timings timings)
    : monitors_(std::move(monitors)),
      selected_(primary_index(monitors_)),
      source_(std::move(source)),
      jobs_(asio::make_strand(std::move(blocking))),
      timings_(timings) {}

std::vector<MonitorInfo> PollingCapturer::monitors() const {
    std::vector<MonitorInfo> out;
    out.reserve(monitors_.size());
    for (const MonitorRecord& m : monitors_) out.push_back(to_monitor_info(m));
    return out;
}

rt::Result<void, CaptureError> PollingCapturer::select_monitor(std::uint32_t index) {
    if (index >= monitors_.size()) return rt::err(CaptureError::no_such_monitor(index));
    selected_ = index;
    last_.reset();  // the new monitor's first picture comes at once
    return rt::ok<CaptureError>();
}

asio::awaitable<GrabOutcome> PollingCapturer::take_grab(GrabRequest request) {
    if (pending_) {
        std::shared_ptr<PendingGrab> grab = pending_;
        GrabOutcome outcome = co_await grab->wait();
        if (!outcome) co_return GrabOutcome{};
        pending_.reset();
        if (grab->answers(request)) co_return outcome;
        // It answered an older question (another monitor, another reference):
        // the strand is free now, ask the new one.
    }

    auto grab = std::make_shared<PendingGrab>();
    grab->rect = request.rect;
    grab->has_reference = request.has_reference;
    grab->reference_generation = request.reference_generation;
    grab->force = request.force;
    pending_ = grab;
    // Counted as work of the waiting context until the grab has rung (a
    // virtual clock must not move past a grab that takes real time).
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    asio::post(jobs_, [grab, source = source_, request = std::move(request),
                       work = rt::OffThreadWork::begin(executor)] {
        try {
            grab->finish(source->grab(request));
        } catch (const std::exception& e) {
            grab->finish(rt::Result<Grab, std::string>(rt::err(std::string(e.what()))));
        }
    });
    GrabOutcome outcome = co_await grab->wait();
    if (!outcome) co_return GrabOutcome{};
    pending_.reset();
    co_return outcome;
}

asio::awaitable<bool> PollingCapturer::pause_unchanged(Clock::time_point attempt_start, bool drawn) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto executor = co_await asio::this_coro::executor;
    const rt::Clock& clock = *timings_.clock;
    if (!hint_looked_up_) {
        hint_looked_up_ = true;
        const int fd = source_->change_hint();
        const int copy = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (copy >= 0) hint_.emplace(executor, copy);
    }

    Clock::time_point until = attempt_start + timings_.capture_attempt_interval;
    if (drawn) {
        until = clock.now() + timings_.capture_hint_delay;
    } else if (hint_) {
        // A hint that stands already (drawn during the last grab) ends the
        // wait as soon as one that comes during it.
        using namespace asio::experimental::awaitable_operators;
        auto interval = clock.sleep_until(until);
        auto hinted = hint_->async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::experimental::as_tuple(asio::use_awaitable));
        std::variant<std::monostate, std::tuple<asio::error_code>> first;
        try {
            first = co_await (std::move(interval) || std::move(hinted));
        } catch (const std::system_error&) {
            co_return false;  // cancelled
        }
        if (cancelled(state)) co_return false;
        if (first.index() == 0) co_return true;
        if (std::get<0>(std::get<1>(first))) {
            hint_.reset();  // a descriptor that fails to wait hints at nothing
        } else {
            until = clock.now() + timings_.capture_hint_delay;
        }
    }
    try {
        co_await clock.sleep_until(until);
    } catch (const std::system_error&) {
        co_return false;  // cancelled
    }
    co_return !cancelled(state);
}

asio::awaitable<rt::Result<CapturedFrame, CaptureError>> PollingCapturer::next_frame() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    const MonitorRecord monitor = monitors_[selected_];
    const ScreenRect rect{monitor.left, monitor.top, monitor.right, monitor.bottom};
    const auto abandoned = [] { return rt::err(CaptureError::failed("abgebrochen")); };

    for (;;) {
        const Clock::time_point attempt_start = timings_.clock->now();
        const bool window_passed =
            last_ && attempt_start - last_delivery_ >= timings_.capture_unchanged_window;

        GrabRequest request;
        request.rect = rect;
        if (last_) {
            request.has_reference = true;
            request.reference = last_->bytes;
            request.reference_generation = last_->generation;
        }
        // Once the window has passed the picture goes out whatever the change
        // hint says, so look at the real screen.
        request.force = window_passed;

        GrabOutcome outcome = co_await take_grab(std::move(request));
        if (!outcome || cancelled(state)) co_return abandoned();
        if (!outcome->ok()) co_return rt::err(CaptureError::failed(std::move(*outcome).error()));
        Grab grab = std::move(*outcome).value();

        const PointerFraction pointer = pointer_fraction(grab.pointer, monitor);
        // Only a delivered picture carries the pointer to the controller.
        const bool pointer_moved = last_ && last_->pointer != pointer;

        rt::SharedBytes bytes;
        std::uint64_t generation = 0;
        if (grab.identical && pointer_moved) {
            bytes = last_->bytes;
            generation = last_->generation;
        } else if (grab.identical) {
            if (timings_.clock->now() - last_delivery_ < timings_.capture_unchanged_window) {
                if (!co_await pause_unchanged(attempt_start, grab.drawn_since) || cancelled(state))
                    co_return abandoned();
                continue;
            }
            // The window ran out during a grab that trusted the change hint:
            // look again at once rather than send what was not looked at.
            if (!window_passed) continue;
            bytes = last_->bytes;
            generation = last_->generation;
        } else {
            bytes = std::move(grab.bytes);
            generation = grab.generation;
        }

        last_ = Delivered{bytes, generation, pointer};
        last_delivery_ = timings_.clock->now();

        CapturedFrame frame;
        frame.captured_at = attempt_start;
        frame.data = std::move(bytes);
        frame.cursor_visible = pointer.visible;
        frame.cursor_x = pointer.x;
        frame.cursor_y = pointer.y;
        frame.monitor = monitor.index;
        frame.left = monitor.left;
        frame.top = monitor.top;
        frame.width = monitor.width;
        frame.height = monitor.height;
        frame.format = PixelFormat::Bgra;
        co_return frame;
    }
}

}  // namespace kestavon::remote

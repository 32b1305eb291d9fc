#include "net/quic/driver/driver_timer.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <exception>

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net::quic {

DriverTimer::DriverTimer(asio::strand<asio::any_io_executor> strand, std::shared_ptr<const rt::Clock> clock,
                         std::function<void()> fired, std::function<void()> abandoned)
    : strand_(std::move(strand)),
      clock_(std::move(clock)),
      state_(std::make_shared<State>()),
      abandoned_(std::move(abandoned)) {
    state_->fired = std::move(fired);
    // The real clock's waits are the reactor's own timers: cheaper to set and
    // cancel than a sleeping coroutine.
    if (dynamic_cast<const rt::SteadyClock*>(clock_.get())) timer_.emplace(strand_);
}

DriverTimer::~DriverTimer() {
    cancel();
    state_->fired = nullptr;
}

void DriverTimer::arm(time_point at) {
    if (state_->armed && *state_->armed <= at) return;
    cancel();
    start_wait(at);
}

void DriverTimer::cancel() {
    if (!state_->armed) return;
    state_->armed.reset();
    ++state_->generation;
    if (timer_) {
        timer_->cancel();
    } else if (sleep_cancel_) {
        auto signal = std::move(sleep_cancel_);
        signal->emit(asio::cancellation_type::all);
    }
}

void DriverTimer::start_wait(time_point at) {
    state_->armed = at;
    const std::uint64_t generation = ++state_->generation;
    auto guard = std::make_shared<AbandonGuard>(abandoned_);
    // The handlers run on the strand, as arm() does; a stale one (armed
    // again, or the timer gone) only finishes.
    auto on_time = [state = state_, generation] {
        if (generation != state->generation || !state->fired) return;
        state->armed.reset();
        state->fired();
    };
    if (timer_) {
        timer_->expires_at(at);
        timer_->async_wait([on_time = std::move(on_time), guard](std::error_code ec) {
            guard->called();
            if (!ec) on_time();
        });
        return;
    }
    auto signal = std::make_shared<asio::cancellation_signal>();
    sleep_cancel_ = signal;
    auto done = [on_time = std::move(on_time), guard, signal, clock = clock_](std::exception_ptr e) {
        // Nothing may emit into the finished sleep any more.
        signal->slot().clear();
        guard->called();
        if (!e) on_time();
    };
    asio::co_spawn(strand_, clock_->sleep_until(at),
                   asio::bind_cancellation_slot(signal->slot(), std::move(done)));
}

}  // namespace kestavon::net::quic

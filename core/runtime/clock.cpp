/*
 * Waits on a timer made for each call, and hands out one clock instance that is built on first
 * use.
 */
#include "runtime/clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::rt {

asio::awaitable<void> SteadyClock::sleep_until(time_point at) const {
    // Lives in the coroutine frame, so it lasts through the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
}

std::shared_ptr<const Clock> steady_clock() {
    // Immutable and stateless: sharing one instance shares nothing.
    static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace kestavon::rt

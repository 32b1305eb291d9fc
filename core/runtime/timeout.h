#pragma once
// Time limits: race an operation against a timer, of an rt::Clock (virtual
// in tests) or of the machine's steady clock. The loser is really
// cancelled and waited for before the result is returned, so no operation
// keeps running behind the caller's back.
//
// asio's awaitable operator|| waits for the first *success*: an operation that
// fails at once still waits for the timer. The race here ends at the first
// completion of either kind, and an operation's exception is passed on.
//
// Nothing is lost to a late timer: when the operation completed with a value
// even though the timer fired first (the cancellation came too late), the
// value is returned instead of Elapsed.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>

#include "runtime/cancellation.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace kestavon::rt {

// The time limit ran out before the operation completed.
struct Elapsed {};

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> a) {
    co_return std::optional<T>(co_await std::move(a));
}

}  // namespace detail

// Runs `op` for at most `limit` of `clock`'s time. Elapsed when the limit
// ran out first (op was cancelled and has ended); otherwise op's value, or
// op's exception rethrown. Cancelling the caller cancels both and throws
// operation_aborted. `clock` must outlive the call.
template <class T, class Rep, class Period>
asio::awaitable<Result<T, Elapsed>> with_timeout(const Clock& clock, std::chrono::duration<Rep, Period> limit,
                                                 asio::awaitable<T> op) {
    auto ex = co_await asio::this_coro::executor;
    const Clock::time_point deadline = clock.now() + std::chrono::duration_cast<Clock::duration>(limit);
    if constexpr (std::is_void_v<T>) {
        auto [order, e, timer_e] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                asio::co_spawn(ex, clock.sleep_until(deadline), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!e) co_return ok<Elapsed>();
        if (!timer_e && is_operation_aborted(e)) co_return err(Elapsed{});
        std::rethrow_exception(e);
    } else {
        auto [order, e, value, timer_e] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, detail::as_optional(std::move(op)), asio::experimental::deferred),
                asio::co_spawn(ex, clock.sleep_until(deadline), asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        if (!e) co_return std::move(*value);
        if (!timer_e && is_operation_aborted(e)) co_return err(Elapsed{});
        std::rethrow_exception(e);
    }
}

// The same on the machine's steady clock.
template <class T, class Rep, class Period>
asio::awaitable<Result<T, Elapsed>> with_timeout(std::chrono::duration<Rep, Period> limit,
                                                 asio::awaitable<T> op) {
    const std::shared_ptr<const Clock> clock = steady_clock();
    co_return co_await with_timeout(*clock, limit, std::move(op));
}

// Waits for `d` on the calling coroutine's executor.
template <class Rep, class Period>
asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(d));
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestavon::rt

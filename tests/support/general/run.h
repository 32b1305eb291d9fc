#pragma once
// The one way a test body drives a coroutine to its end and takes its value:
//
//   run(runtime, task)   on a multi-threaded rt::Runtime; the test's thread
//                        waits. Throws when the task has not ended within the
//                        limit (it is cancelled then).
//   run(io_context, task) on a context the test's own thread runs, for code
//                        that wants one thread; the context is restarted first,
//                        so one context serves task after task.
//
// `task` is an asio::awaitable<T> or a callable returning one (kept alive
// until the task ends). An exception the task ends with is rethrown.

#include <chrono>
#include <concepts>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "support/general/boxed.h"

namespace kestavon::testsupport {

// Generous bound for a test body; real waits in tests are milliseconds.
inline constexpr std::chrono::milliseconds kTestBound = std::chrono::seconds(10);

namespace detail {

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<asio::awaitable<T>> {
    using type = T;
};

// The body lives in the coroutine's frame for as long as the task runs.
template <class F>
auto invoke_body(F body) -> std::invoke_result_t<F&> {
    co_return co_await body();
}

template <class Task>
auto as_awaitable(Task task) {
    if constexpr (std::is_invocable_v<Task&>) {
        return invoke_body(std::move(task));
    } else {
        return task;
    }
}

}  // namespace detail

template <class Task>
auto run(rt::Runtime& runtime, Task task, std::chrono::milliseconds limit = kTestBound) {
    auto awaitable = detail::as_awaitable(std::move(task));
    using T = typename detail::awaitable_value<decltype(awaitable)>::type;
    auto outcome = runtime.block_on([&awaitable, limit]() -> asio::awaitable<rt::Result<T, rt::Elapsed>> {
        co_return co_await rt::with_timeout(limit, std::move(awaitable));
    });
    if (!outcome) outcome.error().rethrow();
    if (!*outcome) throw std::runtime_error("test task did not finish in time");
    if constexpr (!std::is_void_v<T>) return std::move(**outcome);
}

template <class Task>
auto run(asio::io_context& ctx, Task task, std::chrono::milliseconds limit = kTestBound) {
    auto awaitable = detail::as_awaitable(std::move(task));
    using T = typename detail::awaitable_value<decltype(awaitable)>::type;
    auto future = asio::co_spawn(ctx, boxed(std::move(awaitable)), asio::use_future);
    ctx.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ready = [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        if (ctx.run_one_until(deadline) == 0) {
            // Nothing to run here: the task goes on on another thread (a
            // pool's), and may post back to this context later.
            future.wait_for(std::chrono::milliseconds(1));
            ctx.restart();
        }
    }
    if (!ready()) throw std::runtime_error("test task did not finish in time");
    ctx.poll();  // what the task's end made ready
    if constexpr (std::is_void_v<T>) {
        future.get();
    } else {
        return std::move(*future.get());
    }
}

}  // namespace kestavon::testsupport

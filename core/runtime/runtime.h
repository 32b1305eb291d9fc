#pragma once
// The asynchronous runtime: one io_context run by a few threads, and a thread
// pool for blocking work (capture, files, name resolution).
//
// Stopping is explicit: stop() ends the io_context and the pool and join()
// waits for their threads; the destructor does both. Work still queued when
// the runtime stops is destroyed without running.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/off_thread_work.h"
#include "runtime/task.h"

namespace kestavon::rt {

struct RuntimeOptions {
    unsigned io_threads = 4;
    unsigned blocking_threads = 4;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options);
    Runtime() : Runtime(RuntimeOptions{}) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::any_io_executor executor() { return io_.get_executor(); }
    asio::io_context& io_context() { return io_; }
    asio::thread_pool::executor_type blocking_executor() { return pool_.get_executor(); }

    // Idempotent; returns at once.
    void stop();
    // Waits for every thread of the runtime. Call from outside the runtime.
    void join();

    template <class F>
    auto spawn(F&& f, std::string name) {
        return rt::spawn(executor(), std::forward<F>(f), std::move(name));
    }

    // Runs the task to its end and returns its outcome, for start-up code and
    // tests. Call from a thread outside the runtime (a runtime thread would
    // wait for itself). The task bounds its own time.
    template <class F>
    auto block_on(F&& f) {
        auto handle = spawn(std::forward<F>(f), "block_on");
        using Outcome = Result<typename decltype(handle)::value_type, TaskFailure>;
        std::promise<Outcome> done;
        auto fut = done.get_future();
        rt::spawn(
            executor(),
            [&handle, &done]() -> asio::awaitable<void> { done.set_value(co_await handle.join()); },
            "block_on join");
        return fut.get();
    }

private:
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    bool joined_ = false;
};

namespace detail {
template <class F>
struct run_blocking_op {
    asio::thread_pool::executor_type pool;
    F f;
    // The callable, with everything it captured, is destroyed on the pool
    // before the completion is posted: the awaiting coroutine resumes with
    // the work's state already released, not while the pool still holds it.
    //
    // While f runs it counts as off-thread work of the awaiting coroutine's
    // context, so a virtual-time runner does not move its clock past it.
    template <class Handler>
    void operator()(Handler handler) {
        OffThreadWork::Token work = OffThreadWork::begin(asio::get_associated_executor(handler));
        asio::post(pool, [f = std::optional<F>(std::move(f)), handler = std::move(handler),
                          work = std::move(work)]() mutable {
            using R = std::invoke_result_t<F&>;
            std::exception_ptr e;
            auto ex = asio::get_associated_executor(handler);
            if constexpr (std::is_void_v<R>) {
                try {
                    (*f)();
                } catch (...) {
                    e = std::current_exception();
                }
                f.reset();
                asio::post(ex, [handler = std::move(handler), e]() mutable { std::move(handler)(e); });
            } else {
                std::optional<R> r;
                try {
                    r.emplace((*f)());
                } catch (...) {
                    e = std::current_exception();
                }
                f.reset();
                asio::post(ex, [handler = std::move(handler), e, r = std::move(r)]() mutable {
                    std::move(handler)(e, std::move(r));
                });
            }
        });
    }
};
}  // namespace detail

// Runs the blocking callable `f` on the pool; the awaiting coroutine resumes on
// its own executor with f's value, or f's exception is rethrown. Blocking work
// cannot be cancelled: it runs to its end.
template <class F>
asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(asio::thread_pool::executor_type pool,
                                                                     F f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    // Named, not a temporary of the co_await statement: g++ 12 would destroy
    // the aggregate (and with it f's captures) twice.
    detail::run_blocking_op<F> op{pool, std::move(f)};
    if constexpr (std::is_void_v<R>) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            std::move(op), asio::use_awaitable);
    } else {
        std::optional<R> r = co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                                           void(std::exception_ptr, std::optional<R>)>(
            std::move(op), asio::use_awaitable);
        co_return std::move(*r);
    }
}

}  // namespace kestavon::rt

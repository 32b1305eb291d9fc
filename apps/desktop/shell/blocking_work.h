#pragma once
// Blocking work (file copies, key-store writes) on the runtime's blocking
// pool, waited for with a time limit. The work itself cannot be interrupted,
// so what a time-out may mean depends on the work:
//
// - run_blocking_for(f) with f(): work whose effect does not matter once the
//   caller has given up (reads). Past the limit the caller gets an error and
//   the result is dropped when the work ends.
// - run_blocking_for(f) with f(CommitGate&): work that can be called off up
//   to a step whose effect lasts (a rename over the target, the start of a
//   program). It enters the gate right before that step. Past the limit the
//   caller calls the work off when the gate is still open (the answer is the
//   time-out, and nothing lands later), or else waits for the work's real
//   outcome, however long it takes.
// - run_blocking_write_for(f): work that changes something from its first
//   step on (a key-store write). It is called off when it has not started
//   by the limit (the pool was busy); once started it is waited for.
//
// So no time-out is ever answered for work that still lands afterwards. `f`
// must own everything it touches.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/oneshot.h"
#include "runtime/result.h"
#include "runtime/timeout.h"
#include "shell/commit_gate.h"

namespace kestavon::desktop {

// Why blocking work gave no value: its text for the user.
struct BlockingFailure {
    std::string text;
};

namespace detail {

template <class F>
constexpr bool takes_gate = std::is_invocable_v<std::decay_t<F>&, CommitGate&>;

template <class F, bool Gated = takes_gate<F>>
struct BlockingResult {
    using type = std::invoke_result_t<std::decay_t<F>&>;
};
template <class F>
struct BlockingResult<F, true> {
    using type = std::invoke_result_t<std::decay_t<F>&, CommitGate&>;
};

enum class OnLimit {
    Abandon,        // answer the time-out, drop the result
    CallOffOrWait,  // call off through the gate, else wait for the outcome
};

template <class R>
using Outcome = std::variant<R, std::exception_ptr>;

template <class R>
rt::Result<R, BlockingFailure> unpack(Outcome<R> outcome) {
    if (outcome.index() == 0) return std::move(std::get<0>(outcome));
    try {
        std::rethrow_exception(std::get<1>(outcome));
    } catch (const std::exception& e) {
        return rt::err(BlockingFailure{e.what()});
    } catch (...) {
        return rt::err(BlockingFailure{"unbekannter Fehler"});
    }
}

// Posts `job(gate)` to the pool and waits as `on_limit` says.
template <class R, class Job>
asio::awaitable<rt::Result<R, BlockingFailure>> run_on_pool(asio::thread_pool::executor_type pool,
                                                            std::chrono::milliseconds limit, OnLimit on_limit,
                                                            Job job) {
    static_assert(!std::is_void_v<R>, "return a value from blocking work");
    auto gate = std::make_shared<CommitGate>();
    auto [tx, rx] = rt::oneshot<Outcome<R>>();
    asio::post(pool, [tx = std::move(tx), job = std::move(job), gate]() mutable {
        try {
            std::optional<R> value = job(*gate);
            if (!value) return;  // called off: nobody waits, nothing to hand over
            (void)tx.send(Outcome<R>(std::in_place_index<0>, std::move(*value)));
        } catch (...) {
            (void)tx.send(Outcome<R>(std::in_place_index<1>, std::current_exception()));
        }
    });
    auto got = co_await rt::with_timeout(limit, rx.receive());
    if (!got) {
        if (on_limit == OnLimit::Abandon || gate->call_off())
            co_return rt::err(BlockingFailure{"Zeitlimit überschritten"});
        // Past its lasting step: only its real outcome may be answered.
        auto late = co_await rx.receive();
        if (!late) co_return rt::err(BlockingFailure{"abgebrochen"});
        co_return unpack<R>(std::move(late).value());
    }
    if (!got.value()) co_return rt::err(BlockingFailure{"abgebrochen"});
    co_return unpack<R>(std::move(got.value()).value());
}

}  // namespace detail

template <class F>
using BlockingValue = typename detail::BlockingResult<F>::type;

// Runs f() or f(gate) on `pool` and waits for it as the top of this file
// says. Failure texts: "Zeitlimit überschritten" past the limit, the
// exception's text when f threw.
template <class F>
asio::awaitable<rt::Result<BlockingValue<F>, BlockingFailure>> run_blocking_for(
    asio::thread_pool::executor_type pool, std::chrono::milliseconds limit, F f) {
    using R = BlockingValue<F>;
    if constexpr (detail::takes_gate<F>) {
        auto job = [f = std::move(f)](CommitGate& gate) mutable { return std::optional<R>(f(gate)); };
        co_return co_await detail::run_on_pool<R>(pool, limit, detail::OnLimit::CallOffOrWait,
                                                  std::move(job));
    } else {
        auto job = [f = std::move(f)](CommitGate&) mutable { return std::optional<R>(f()); };
        co_return co_await detail::run_on_pool<R>(pool, limit, detail::OnLimit::Abandon, std::move(job));
    }
}

// Runs f() on `pool` when it starts within `limit`, and then waits for its
// end; a job that has not started by then never runs and the answer is
// "Zeitlimit überschritten".
template <class F>
asio::awaitable<rt::Result<std::invoke_result_t<std::decay_t<F>&>, BlockingFailure>> run_blocking_write_for(
    asio::thread_pool::executor_type pool, std::chrono::milliseconds limit, F f) {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto job = [f = std::move(f)](CommitGate& gate) mutable -> std::optional<R> {
        if (!gate.enter()) return std::nullopt;
        return f();
    };
    co_return co_await detail::run_on_pool<R>(pool, limit, detail::OnLimit::CallOffOrWait, std::move(job));
}

}  // namespace kestavon::desktop

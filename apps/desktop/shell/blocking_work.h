#pragma once
// Blocking work (file copies, key-store writes) on the runtime's blocking
// pool, waited for with a time limit. The work itself cannot be interrupted:
// past the limit the caller stops waiting and gets an error, while the work
// runs to its end on its thread and its result is dropped. So `f` must own
// everything it touches.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/oneshot.h"
#include "runtime/result.h"
#include "runtime/timeout.h"

namespace kestavon::desktop {

// Why blocking work gave no value: its text for the user.
struct BlockingFailure {
    std::string text;
};

template <class F>
using BlockingValue = std::invoke_result_t<std::decay_t<F>&>;

// Runs f() on `pool` and waits for it at most `limit`. Failure texts:
// "Zeitlimit überschritten" past the limit, the exception's text when f threw.
template <class F>
asio::awaitable<rt::Result<BlockingValue<F>, BlockingFailure>> run_blocking_for(
    asio::thread_pool::executor_type pool, std::chrono::milliseconds limit, F f) {
    using R = BlockingValue<F>;
    static_assert(!std::is_void_v<R>, "return a value from blocking work");
    using Outcome = std::variant<R, std::exception_ptr>;
    auto [tx, rx] = rt::oneshot<Outcome>();
    asio::post(pool, [tx = std::move(tx), f = std::move(f)]() mutable {
        try {
            (void)tx.send(Outcome(std::in_place_index<0>, f()));
        } catch (...) {
            (void)tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
        }
    });
    auto got = co_await rt::with_timeout(limit, rx.receive());
    if (!got) co_return rt::err(BlockingFailure{"Zeitlimit überschritten"});
    if (!got.value()) co_return rt::err(BlockingFailure{"abgebrochen"});
    Outcome outcome = std::move(got.value()).value();
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    try {
        std::rethrow_exception(std::get<1>(outcome));
    } catch (const std::exception& e) {
        co_return rt::err(BlockingFailure{e.what()});
    } catch (...) {
        co_return rt::err(BlockingFailure{"unbekannter Fehler"});
    }
}

}  // namespace kestavon::desktop

#pragma once
// Drives one coroutine from a plain test body: runs the context until the
// operation completes and hands back its value.

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "runtime/tests/boxed.h"

namespace kestavon::remote::testkit {

// The context is restarted first, so one context serves operation after
// operation. An exception the operation ends with is rethrown here.
template <class T>
T run_to_completion(asio::io_context& ctx, asio::awaitable<T> op) {
    auto future = asio::co_spawn(ctx, rt::testing::boxed(std::move(op)), asio::use_future);
    ctx.restart();
    ctx.run();
    return *future.get();
}

}  // namespace kestavon::remote::testkit

#pragma once
// Helpers for the runtime's own tests: run a coroutine on a multi-threaded
// runtime and fail the test instead of hanging when it does not end.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "runtime/runtime.h"
#include "runtime/timeout.h"

// ASSERT_* returns from the function, which a coroutine cannot: these end the
// coroutine instead. (Nor may SCOPED_TRACE span a co_await: its trace stack
// belongs to the thread, and the coroutine may resume on another one.)
#define CO_ASSERT_TRUE(cond)                         \
    if (cond) {                                      \
    } else {                                         \
        ADD_FAILURE() << "Expected to hold: " #cond; \
        co_return;                                   \
    }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b) \
    if ((a) == (b)) {      \
    } else {               \
        EXPECT_EQ(a, b);   \
        co_return;         \
    }

namespace kestavon::rt::testing {

using namespace std::chrono_literals;

// Generous bound for a test body; real waits in these tests are milliseconds.
inline constexpr auto kTestBound = std::chrono::seconds(10);

// Runs `body()` (returning asio::awaitable<void>) on `rt` and waits for it.
template <class F>
void run_test(Runtime& rt, F body) {
    auto outcome = rt.block_on([body = std::move(body)]() mutable -> asio::awaitable<void> {
        auto r = co_await with_timeout(kTestBound, body());
        if (!r.ok()) ADD_FAILURE() << "test body did not end within the bound";
    });
    if (!outcome.ok()) ADD_FAILURE() << "test body failed: " << outcome.error().description();
}

}  // namespace kestavon::rt::testing

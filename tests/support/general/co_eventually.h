#pragma once
// Waiting inside a coroutine for state that gives no signal when it changes
// (a channel's fill, a budget's bytes, a pipe's reads): it is looked at every
// few milliseconds, within a limit. Where the code under test offers an
// event, wait for that instead.

#include <asio/awaitable.hpp>

#include <chrono>

#include "runtime/timeout.h"

namespace kestavon::testsupport {

// Whether `done` held before `limit` passed (steady time: the state is
// brought about by real sockets and threads). A template, not a
// std::function: a temporary with a destructor in a statement that awaits
// is destroyed twice by g++ 12, a capturing lambda has none.
template <class Pred>
asio::awaitable<bool> co_eventually(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await rt::sleep_for(std::chrono::milliseconds(2));
    }
    co_return true;
}

}  // namespace kestavon::testsupport

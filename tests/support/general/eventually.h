#pragma once
// Waiting in a plain test body for what other threads bring about.

#include <chrono>
#include <thread>

namespace kestavon::testsupport {

// Polls `done` until it holds or `limit` has passed; returns whether it held.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace kestavon::testsupport

#pragma once
// The account client's time limit. The program passes the default (the real
// value); tests shrink it.

#include <chrono>

namespace kestavon::account {

struct Timings {
    // One call from the start of its request to the last byte of the reply
    // body, across every redirect it follows.
    std::chrono::milliseconds exchange_total{20'000};
};

}  // namespace kestavon::account

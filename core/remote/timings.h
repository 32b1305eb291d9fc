#pragma once
// The time limits of screen capture and the clock they are measured on. The
// program's start builds the defaults (the system's real values, the
// machine's steady clock) and passes them down; tests shrink them and may put
// a virtual clock in.

#include <chrono>
#include <memory>
#include <type_traits>

#include "runtime/clock.h"

namespace kestavon::remote {

struct Timings {
    std::chrono::milliseconds capture_attempt_interval{
        33};  // a still screen is looked at no more often than this
    std::chrono::milliseconds capture_unchanged_window{
        2'000};  // an unchanged picture is held back for at most this long
    std::chrono::milliseconds capture_hint_delay{
        4};  // a screen the source saw drawn on is looked at this long after the sign of it
    // What the pacing of a still screen is measured on and waits on. Not
    // owned, and trivially destructible for g++ 12's sake, as the session's
    // (session/timings.h).
    const rt::Clock* clock = rt::steady_clock().get();
};
// Passed by value into coroutines everywhere: see the clock's comment.
static_assert(std::is_trivially_destructible_v<Timings>);

}  // namespace kestavon::remote

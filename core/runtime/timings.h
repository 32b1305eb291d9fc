#pragma once
// Every time limit of the system in one value. The program's start builds the
// defaults and passes them down; tests shrink the limits they need to steer.
//
// Keep one section per subsystem; the defaults are the system's real values.

#include <chrono>

namespace kestavon::rt {

using Millis = std::chrono::milliseconds;

struct Timings {
    // --- connectivity: transport ---
    Millis idle_timeout{15'000};
    Millis keep_alive{5'000};
};

}  // namespace kestavon::rt

#pragma once
// The time limits of screen capture. The program's start builds the defaults
// (the system's real values) and passes them down; tests shrink them.

#include <chrono>

namespace kestavon::remote {

struct Timings {
    std::chrono::milliseconds capture_attempt_interval{
        33};  // a still screen is looked at no more often than this
    std::chrono::milliseconds capture_unchanged_window{
        2'000};  // an unchanged picture is held back for at most this long
    std::chrono::milliseconds capture_hint_delay{
        4};  // a screen the source saw drawn on is looked at this long after the sign of it
};

}  // namespace kestavon::remote

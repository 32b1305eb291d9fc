#pragma once
// Wall-clock time as it travels on the wire: Unix milliseconds.

#include <chrono>
#include <cstdint>

namespace kestavon::rt {

// Milliseconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before 1970.
inline std::uint64_t unix_millis(std::chrono::system_clock::time_point t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

inline std::uint64_t unix_millis_now() {
    return unix_millis(std::chrono::system_clock::now());
}

}  // namespace kestavon::rt

#pragma once
// Time as the engine sees it: nanoseconds of the driver's monotonic clock,
// handed in with every call. The engine never reads a clock; only
// differences between the values it is given matter.

#include <chrono>
#include <cstdint>

namespace kestavon::net::quic {

using Timestamp = std::uint64_t;
// No expiry: nothing is due, ever.
inline constexpr Timestamp kNever = UINT64_MAX;

template <class Rep, class Period>
constexpr std::uint64_t nanos(std::chrono::duration<Rep, Period> d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace kestavon::net::quic

#pragma once
// How many stateless resets an endpoint may send: a bucket of `burst` that
// refills at `per_second`. Each reset answers a datagram nobody can be asked
// to prove, so without a bound a stream of junk with spoofed sources would
// turn the endpoint into a reflector.

#include "net/quic/engine/timestamp.h"

#include <algorithm>
#include <cstdint>

namespace kestavon::net::quic {

class ResetBudget {
public:
    ResetBudget(std::uint32_t burst, std::uint32_t per_second)
        : burst_(burst), per_second_(per_second), tokens_(burst) {}

    // Whether one more reset may go out at `now` (nanoseconds); takes it.
    bool take(Timestamp now) {
        if (now > last_) {
            const std::uint64_t gained = (now - last_) * per_second_ / 1'000'000'000ull;
            if (gained > 0) {
                tokens_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(burst_, tokens_ + gained));
                last_ = now;
            }
        }
        if (tokens_ == 0) return false;
        --tokens_;
        return true;
    }

private:
    std::uint32_t burst_;
    std::uint32_t per_second_;
    std::uint32_t tokens_;
    Timestamp last_ = 0;
};

}  // namespace kestavon::net::quic

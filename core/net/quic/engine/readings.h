#pragma once
// Readings of a connection for rate control and statistics.

#include <chrono>
#include <cstdint>

namespace kestavon::net::quic {

struct ConnectionReadings {
    std::chrono::nanoseconds rtt{0};  // smoothed once sampled, else the initial estimate
    std::chrono::nanoseconds min_rtt{0};
    std::uint64_t packets_sent = 0;
    // Every packet the transport declared lost, once each, whatever it carried
    // (spurious losses included).
    std::uint64_t packets_lost = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t bytes_in_flight = 0;
    std::chrono::nanoseconds latest_rtt{0};  // the newest sample; 0 before the first
    // Stream bytes the peer acknowledged, since the start: what the path
    // really delivered.
    std::uint64_t bytes_acked = 0;
};

}  // namespace kestavon::net::quic

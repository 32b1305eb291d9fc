#pragma once
// The transport parameters every connection uses, in both directions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestavon::net {

struct TransportConfig {
    std::chrono::milliseconds max_idle_timeout{15'000};
    std::chrono::milliseconds keep_alive_interval{5'000};
    std::chrono::milliseconds handshake_timeout{15'000};
    std::chrono::milliseconds close_grace{2'000};  // close_gracefully's wait for the peer to close first
    // An incoming handshake whose source address is not proven gets this
    // long at most, so spoofed ones free their slots soon.
    std::chrono::milliseconds unproven_handshake{5'000};
    std::chrono::milliseconds retry_token_life{10'000};
    // Every incoming handshake, also from a proven address, ends by then.
    std::chrono::milliseconds incoming_handshake{5'000};
    // Incoming handshakes under way from one source address, at most.
    std::size_t incoming_handshakes_per_address = 8;
    std::uint64_t max_concurrent_bidi_streams = 100;
    // Unidirectional streams carry only video frames, one each, and the
    // controller reads every one at once. A frame stream lives for about a
    // round trip, so this many let 60 frames a second through a path of well
    // over a second's round trip; what they may make us hold is bounded by
    // bytes (receive_window, and the readers' own budget), not by this count.
    std::uint64_t max_concurrent_uni_streams = 100;
    std::uint64_t stream_receive_window = 1'250'000;
    // Bytes the peer may have sent that our side has not read yet, over all
    // streams of the connection. Bounds what a peer can make us buffer (100
    // streams of a frame each would otherwise be ~125 MB) while leaving room
    // for many seconds of video at several Mbit/s and RTTs well over 100 ms.
    std::uint64_t receive_window = 16 * 1024 * 1024;
    // Bytes written but not yet acknowledged, over all streams, before
    // writers wait.
    std::uint64_t send_window = 10'000'000;
    std::chrono::milliseconds initial_rtt{333};
    std::uint16_t initial_udp_payload = 1200;
    std::uint16_t max_udp_payload = 1452;  // path MTU discovery's upper bound
    std::vector<std::uint16_t> mtu_probes{1452, 1432, 1400, 1350, 1300, 1250};
};

}  // namespace kestavon::net

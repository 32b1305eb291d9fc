/*
 * Decides, without touching a socket, how a relay binding proceeds. The driver calls start first,
 * since started_ anchors the overall time cap, then reports each event and carries out the action
 * it gets back: Send leads to on_sent, Wait to on_silence or on_datagram. Bound and Failed end the
 * exchange.
 */
#include "net/connect/relay_binding.h"

#include <algorithm>

#include "net/connect/relay_datagram.h"

namespace kestavon::net {

bool is_relay_sender(const asio::ip::udp::endpoint& relay, const asio::ip::udp::endpoint& from) {
    if (relay.port() != from.port()) return false;
    const auto& a = relay.address();
    const auto& b = from.address();
    if (a.is_v4() != b.is_v4()) return false;
    if (a.is_v4()) return a.to_v4() == b.to_v4();
    const auto a6 = a.to_v6();
    const auto b6 = b.to_v6();
    if (a6.to_bytes() != b6.to_bytes()) return false;
    // fe80::1 on scope 2 and fe80::1 on scope 3 may be different hosts, so a scope named by the
    // relay address must match; scope 0 names none and accepts any.
    if (a6.is_link_local() && a6.scope_id() != 0) return a6.scope_id() == b6.scope_id();
    return true;
}

RelayBindExchange::RelayBindExchange(RelayBindLimits limits, asio::ip::udp::endpoint relay)
    : limits_(limits), relay_(std::move(relay)) {}

RelayBindExchange::Action RelayBindExchange::start(Clock::time_point now) {
    started_ = now;
    requests_ = 0;
    return Send{};
}

RelayBindExchange::Action RelayBindExchange::on_sent(Clock::time_point now) {
    ++requests_;
    // The last wait is cut to the total: started at 0 s with the default limits, a request sent at
    // 9.5 s waits until 10 s, not 10.5 s.
    return Wait{std::min(now + limits_.reply_wait, started_ + limits_.total)};
}

RelayBindExchange::Action RelayBindExchange::on_silence(Clock::time_point now) {
    // Counts requests, not silent waits: with 3 attempts, two stray datagrams that led to resends
    // leave just one silent wait before failure.
    if (requests_ >= limits_.attempts) return Failed{NetError::timeout(RELAY_SILENT)};
    return resend(now);
}

RelayBindExchange::Action RelayBindExchange::on_datagram(Clock::time_point now,
                                                         const asio::ip::udp::endpoint& from,
                                                         std::span<const std::uint8_t> data,
                                                         std::size_t length) {
    // A datagram cut off by the kernel is not parsed: its tail is unknown.
    if (length <= RELAY_REPLY_BUF && length == data.size() && is_relay_sender(relay_, from)) {
        if (auto reply = decode_bind_reply(data)) {
            if (reply->ok()) return Bound{};
            return Failed{NetError::relay_rejected(reply->detail())};
        }
    }
    return resend(now);
}

RelayBindExchange::Action RelayBindExchange::resend(Clock::time_point now) {
    if (requests_ >= limits_.max_requests || out_of_time(now)) return Failed{NetError::timeout(RELAY_SILENT)};
    return Send{};
}

}  // namespace kestavon::net

#pragma once
// The bind exchange with a relay as a state machine without I/O: the driver
// reports what happened (a request went out, a wait ended in silence, a
// datagram arrived) with the time, and the machine says what to do next.
//
// Rules: after each request wait `reply_wait` for a datagram. A wait without
// any datagram ends the binding once `attempts` requests have gone out, else
// the request is sent again. A datagram that is no valid reply from the relay
// causes the request to be sent again at once. Every stray datagram would thus
// prolong the binding without end, so two caps bound it as a whole: at most
// `max_requests` requests and `total` time from the start.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "net/base/net_error.h"
#include "net/connect/relay.pb.h"

namespace kestavon::net {

struct RelayBindLimits {
    std::chrono::milliseconds reply_wait{1'000};
    unsigned attempts = 3;
    unsigned max_requests = 10;
    std::chrono::milliseconds total{10'000};
};

// Whether `from` is the relay at `relay`: same family, address and port. The
// IPv6 flow label never takes part (the kernel does not report it on
// receipt), and the scope only for a link-local relay address that names one.
bool is_relay_sender(const asio::ip::udp::endpoint& relay, const asio::ip::udp::endpoint& from);

class RelayBindExchange {
public:
    using Clock = std::chrono::steady_clock;

    struct Send {};
    struct Wait {
        Clock::time_point until;
    };
    struct Bound {};
    struct Failed {
        NetError error;
    };
    using Action = std::variant<Send, Wait, Bound, Failed>;

    RelayBindExchange(RelayBindLimits limits, asio::ip::udp::endpoint relay);

    Action start(Clock::time_point now);
    // A request has been handed to the socket.
    Action on_sent(Clock::time_point now);
    // The wait of the last Wait ended without a datagram.
    Action on_silence(Clock::time_point now);
    // A datagram arrived from `from`; `length` is its real length, which may
    // exceed the bytes in `data` when the kernel cut it off.
    Action on_datagram(Clock::time_point now, const asio::ip::udp::endpoint& from,
                       std::span<const std::uint8_t> data, std::size_t length);

    unsigned requests_sent() const { return requests_; }

private:
    Action resend(Clock::time_point now);
    bool out_of_time(Clock::time_point now) const { return now >= started_ + limits_.total; }

    RelayBindLimits limits_;
    asio::ip::udp::endpoint relay_;
    Clock::time_point started_{};
    unsigned requests_ = 0;
};

// The text of every way the relay fails to answer.
inline constexpr const char* RELAY_SILENT = "Relay antwortet nicht";

}  // namespace kestavon::net

#pragma once
// Runs `attempt` under the endpoint's lock until it yields a value, parking on
// the signal it names in between. `attempt(std::shared_ptr<Signal>& wait_on)`
// returns std::optional<T>; when it returns none it must set `wait_on`.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "net/quic/detail/quic_endpoint_core.h"

namespace kestavon::net::quic {

template <class T, class Attempt>
asio::awaitable<T> wait_for(EndpointCore& core, Attempt attempt) {
    for (;;) {
        std::shared_ptr<Signal> signal;
        std::uint64_t seen = 0;
        {
            Locked lk(core.guard());
            std::optional<T> v = attempt(signal);
            if (v) co_return std::move(*v);
            seen = signal->version();
        }
        co_await signal->wait(seen);
    }
}

// After an application step changed what a connection has to send.
inline void push_out(EndpointCore& core, QuicConn& conn) {
    conn.write_pass(now_tstamp());
    conn.arm_timer();
    core.flush_sends();
}

}  // namespace kestavon::net::quic

#pragma once
// What the rendezvous, punch and relay tests share: a runtime, endpoints on
// loopback, shrunk timings, and a way to run a coroutine to its end under a
// time limit.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "identity/device_key.h"
#include "networking/endpoint.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "runtime/timings.h"
#include "networking/tests/eventually.h"

namespace kestavon::net::testing {

// Every limit these tests may wait on, shrunk so that nothing waits for the
// real 12 s or 15 s.
inline rt::Timings fast_timings() {
    rt::Timings t;
    t.idle_timeout = std::chrono::milliseconds(4'000);
    t.keep_alive = std::chrono::milliseconds(1'000);
    t.handshake_timeout = std::chrono::milliseconds(3'000);
    t.close_grace = std::chrono::milliseconds(300);
    t.rendezvous_exchange = std::chrono::milliseconds(700);
    t.punch_race = std::chrono::milliseconds(1'500);
    t.relay_reply_wait = std::chrono::milliseconds(120);
    t.relay_bind_total = std::chrono::milliseconds(3'000);
    t.relay_accept = std::chrono::milliseconds(1'500);
    return t;
}

class TestBed {
public:
    TestBed() : runtime_(rt::RuntimeOptions{2, 1}) {}

    rt::Runtime& runtime() { return runtime_; }
    asio::any_io_executor executor() { return runtime_.executor(); }

    // An endpoint on `address`, ephemeral port.
    std::shared_ptr<DeviceEndpoint> endpoint(const identity::DeviceKey& key, const rt::Timings& timings,
                                             const std::string& address = "127.0.0.1") {
        asio::ip::udp::socket socket(runtime_.io_context(),
                                     asio::ip::udp::endpoint(asio::ip::make_address(address), 0));
        auto ep = make_endpoint(std::move(socket), key, timings);
        if (!ep) throw std::runtime_error(ep.error().message());
        return std::move(*ep);
    }

    // Runs `task` on the runtime and returns its value; throws when it has not
    // ended within `limit` (it is cancelled then) or ended with an exception.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto outcome = runtime_.block_on([&task, limit]() -> asio::awaitable<rt::Result<T, rt::Elapsed>> {
            co_return co_await rt::with_timeout(limit, std::move(task));
        });
        if (!outcome) outcome.error().rethrow();
        if (!*outcome) throw std::runtime_error("test task did not finish in time");
        if constexpr (!std::is_void_v<T>) return std::move(**outcome);
    }

private:
    rt::Runtime runtime_;
};

inline asio::ip::udp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

}  // namespace kestavon::net::testing

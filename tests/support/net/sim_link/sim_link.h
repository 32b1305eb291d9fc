#pragma once
// A SimNetwork as the datagram ports of real endpoint drivers, on a clock of
// the test's (the virtual one of testsupport::VirtualTime): whole endpoints,
// and the sessions above them, talk over simulated paths with delay, rate,
// buffer and loss, and a 15 s idle timeout passes in no real time.
//
//   testsupport::VirtualTime vt;
//   testsupport::SimLink link(vt.executor(), vt.clock(), /*seed=*/7);
//   link.network().set_default({.delay = 20ms, .rate_bytes_per_second = 1'250'000});
//   net::Timings t;  t.clock = vt.clock();
//   auto a = link.endpoint(kA, key_a, t);        // at 10.0.0.1:4433
//   auto b = link.endpoint(kB, key_b, t);
//
// Each port sends into the network at the clock's now; the link sleeps on
// the clock until the next arrival and hands what arrived to its port,
// waking the driver that waits on it. Datagrams to an address without a port
// are lost. Thread-safe: drivers may run on strands of a pool.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "identity/device_key.h"
#include "net/base/timings.h"
#include "net/quic/driver/datagram_port.h"
#include "net/quic/endpoint.h"
#include "runtime/clock.h"
#include "support/net/sim/sim_network.h"

namespace kestavon::testsupport {

class SimLink {
public:
    SimLink(asio::any_io_executor executor, std::shared_ptr<const rt::Clock> clock, std::uint64_t seed);
    // Closes every port still open: their drivers' waits end.
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Shape paths, cut them, filter packets: under the link's lock, so only
    // while the drivers are not running (between runs of virtual time) or
    // through with_network().
    SimNetwork& network();
    void with_network(const std::function<void(SimNetwork&)>& f);

    // A port at `address` (one per address at a time) for a driver.
    std::unique_ptr<net::quic::DatagramPort> port(const Address& address);
    // An endpoint on a port at `address`, driven on the link's executor and
    // the clock of `timings` (which should be the link's).
    std::shared_ptr<net::DeviceEndpoint> endpoint(const Address& address, const identity::DeviceKey& key,
                                                  const net::Timings& timings);

    // 10.0.0.n:4433, for tests that need a few distinct hosts.
    static Address host(std::uint8_t n, std::uint16_t port = 4433) {
        return Address::v4({10, 0, 0, n}, port);
    }

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kestavon::testsupport

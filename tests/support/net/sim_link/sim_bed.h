#pragma once
// Endpoints over a SimLink on virtual time, for tests of the transport and
// of what runs on it: one VirtualTime (its io_context run by the test's
// thread, its clock moved whenever nothing is left to run), one link, and
// Timings whose clock is the virtual one.
//
//   testsupport::SimBed bed(/*seed=*/3);
//   bed.link().network().set_default({.delay = 20ms});
//   auto a = bed.endpoint(1, key_a);            // 10.0.0.1:4433
//   auto b = bed.endpoint(2, key_b);
//   auto c = bed.vt().run(net::dial(a, bed.address(2), key_b.public_key()), 5s);

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>

#include "identity/device_key.h"
#include "net/base/timings.h"
#include "net/quic/endpoint.h"
#include "support/general/virtual_time.h"
#include "support/net/sim_link/sim_link.h"

namespace kestavon::testsupport {

class SimBed {
public:
    explicit SimBed(std::uint64_t seed = 1) : link_(vt_.executor(), vt_.clock(), seed) {}

    VirtualTime& vt() { return vt_; }
    SimLink& link() { return link_; }
    SimNetwork& network() { return link_.network(); }

    // The defaults (the system's real limits) on the virtual clock.
    net::Timings timings() const {
        net::Timings t;
        t.clock = vt_.clock();
        return t;
    }
    // An endpoint at host n (10.0.0.n:4433); `timings` gets the virtual clock.
    std::shared_ptr<net::DeviceEndpoint> endpoint(std::uint8_t host, const identity::DeviceKey& key,
                                                  net::Timings timings) {
        timings.clock = vt_.clock();
        return link_.endpoint(SimLink::host(host), key, timings);
    }
    std::shared_ptr<net::DeviceEndpoint> endpoint(std::uint8_t host, const identity::DeviceKey& key) {
        return endpoint(host, key, timings());
    }
    static asio::ip::udp::endpoint address(std::uint8_t host, std::uint16_t port = 4433) {
        return {asio::ip::address_v4(asio::ip::address_v4::bytes_type{10, 0, 0, host}), port};
    }

private:
    VirtualTime vt_;
    SimLink link_;
};

}  // namespace kestavon::testsupport

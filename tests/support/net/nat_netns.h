#pragma once
// Two hosts behind address-translating routers, in network namespaces of the
// test's own:
//
//   host A 192.168.1.2 ── 192.168.1.1 router A 198.51.100.2 ──┐
//                                                             public 198.51.100.1 / 203.0.113.1
//   host B 192.168.2.2 ── 192.168.2.1 router B 203.0.113.2 ──┘
//
// Each router masquerades what leaves towards the public side and drops
// unsolicited packets coming in from it, as a home router does. With
// endpoint-independent mapping a host keeps its source port towards every
// destination (hole punching works); with symmetric mapping every destination
// gets a random port of its own (hole punching cannot work). Servers run in
// the public namespace on PUBLIC_ADDR. Needs root; callers skip otherwise.

#include <memory>
#include <string>
#include <vector>

#include "support/net/mdns_netns.h"

namespace kestavon::testsupport {

enum class NatMapping { EndpointIndependent, Symmetric };

class NatTopology {
public:
    static constexpr const char* PUBLIC_ADDR = "198.51.100.1";
    static constexpr const char* HOST_A_ADDR = "192.168.1.2";
    static constexpr const char* HOST_B_ADDR = "192.168.2.2";
    static constexpr const char* ROUTER_A_PUBLIC = "198.51.100.2";
    static constexpr const char* ROUTER_B_PUBLIC = "203.0.113.2";

    // Builds the five namespaces, links and rules; on any failure whatever
    // was made is removed again and `why_not` says what failed.
    // `not_permitted` tells a machine where namespaces cannot be made at all
    // (not root, no CAP_NET_ADMIN) from a setup that went wrong.
    static std::unique_ptr<NatTopology> create(NatMapping a, NatMapping b, std::string& why_not,
                                               bool& not_permitted);
    ~NatTopology();
    NatTopology(const NatTopology&) = delete;
    NatTopology& operator=(const NatTopology&) = delete;

    const std::string& public_ns() const { return names_[0]; }
    const std::string& router_a() const { return names_[1]; }
    const std::string& router_b() const { return names_[2]; }
    const std::string& host_a() const { return names_[3]; }
    const std::string& host_b() const { return names_[4]; }

    // Runs argv inside a namespace; killed with the returned object.
    std::unique_ptr<ChildProcess> spawn_in(const std::string& ns, const std::vector<std::string>& argv,
                                           std::string& why_not) const;

private:
    NatTopology() = default;
    std::vector<std::string> names_;
};

}  // namespace kestavon::testsupport

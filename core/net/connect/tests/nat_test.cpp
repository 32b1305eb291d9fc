// Two devices behind address-translating routers, in network namespaces made
// by the test: hole punching through endpoint-independent NATs, and the relay
// where symmetric NATs leave punching no chance. Each device is a program of
// its own inside its host's namespace; the rendezvous server and the relay
// run in the public namespace.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/net/nat_netns.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::NatMapping;
using testsupport::NatTopology;

const std::string kServerAddr = std::string(NatTopology::PUBLIC_ADDR) + ":21116";
const std::string kRelayAddr = std::string(NatTopology::PUBLIC_ADDR) + ":21117";

class NatTraversal : public ::testing::Test {
protected:
    // Builds the topology (skipping where namespaces cannot be made) and
    // starts the servers; empty on success, else what went wrong.
    std::string setup(NatMapping a, NatMapping b) {
        std::string why;
        bool not_permitted = false;
        topology = NatTopology::create(a, b, why, not_permitted);
        if (!topology) {
            if (not_permitted) skipped = "network namespaces not available here: " + why;
            return why;
        }
        server = start(topology->public_ns(),
                       {KESTAVON_RENDEZVOUS_SERVER, "--listen", kServerAddr, "--relay", kRelayAddr}, why);
        if (!server) return why;
        auto line = server->read_line(10s);
        if (!line || line->rfind("listening ", 0) != 0) return "rendezvous server did not start";
        server_key = line->substr(line->rfind(' ') + 1);
        relay = start(topology->public_ns(),
                      {KESTAVON_UDP_RELAY, "--listen", kRelayAddr, "--server-key", server_key}, why);
        if (!relay) return why;
        line = relay->read_line(10s);
        if (!line || line->rfind("listening ", 0) != 0) return "relay did not start";
        return "";
    }

    std::unique_ptr<ChildProcess> start(const std::string& ns, const std::vector<std::string>& argv,
                                        std::string& why) {
        return topology->spawn_in(ns, argv, why);
    }

    // The controlled device on host B, the controller on host A; returns
    // what the controller reports.
    std::string meet(const std::string& race_ms) {
        std::string why;
        controlled = start(topology->host_b(),
                           {KESTAVON_NAT_PEER, "controlled", "--server", kServerAddr, "--server-key",
                            server_key, "--lan-addr", NatTopology::HOST_B_ADDR},
                           why);
        if (!controlled) return why;
        auto id = controlled->read_line(10s);
        if (!id || id->rfind("id ", 0) != 0)
            return "controlled device did not announce: " + id.value_or("(nothing)");
        auto controller = start(topology->host_a(),
                                {KESTAVON_NAT_PEER, "controller", "--server", kServerAddr, "--server-key",
                                 server_key, "--target", id->substr(3), "--race-ms", race_ms},
                                why);
        if (!controller) return why;
        return controller->read_line(15s).value_or("(no answer)");
    }

    std::unique_ptr<NatTopology> topology;
    std::unique_ptr<ChildProcess> server, relay, controlled;
    std::string server_key;
    std::string skipped;
};

TEST_F(NatTraversal, PunchingSucceedsBehindEndpointIndependentMapping) {
    const auto problem = setup(NatMapping::EndpointIndependent, NatMapping::EndpointIndependent);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_EQ(problem, "");
    // A public peer address: the punched path, not the relay.
    EXPECT_EQ(meet("3000"), "connected direct hallo");
    EXPECT_EQ(controlled->read_line(2s).value_or(""), "session direct");
}

TEST_F(NatTraversal, RelayCarriesTheSessionBehindSymmetricNats) {
    const auto problem = setup(NatMapping::Symmetric, NatMapping::Symmetric);
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    ASSERT_EQ(problem, "");
    EXPECT_EQ(meet("1500"), "connected relay hallo");
    EXPECT_EQ(controlled->read_line(2s).value_or(""), "session relay");
}

}  // namespace
}  // namespace kestavon::net

/*
 * Starts a fresh server before each test and builds devices against whichever server is current. A
 * test that needs other options calls start_server again, and does so before device(), because a
 * client is built with the address and public key the server has at that moment. Registration goes
 * through the client and yields the ID that announcement() then needs.
 */
#pragma once
// A rendezvous server on loopback and devices that talk to it.

#include <gtest/gtest.h>

#include <memory>

#include "identity/device_key.h"
#include "net/connect/rendezvous_client.h"
#include "protocol/constants.h"
#include "protocol/version.h"
#include "support/net/quic_test_bed.h"
#include "support/net/rendezvous_server.h"

namespace kestavon::testsupport {

// Each Device draws its own key, so the server sees two of them as different devices.
struct Device {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    std::shared_ptr<net::RendezvousClient> client;
};

class RendezvousFixture : public ::testing::Test {
protected:
    void SetUp() override { start_server({}); }

    // Without a key argument a restart also changes the server's identity; pass the same key to
    // keep it.
    void start_server(testsupport::RendezvousOptions options,
                      const identity::DeviceKey& key = identity::DeviceKey::generate()) {
        testsupport::RendezvousServer::Config config;
        config.options = std::move(options);
        config.key = key;
        config.timings = timings;
        auto s = testsupport::RendezvousServer::start(bed.executor(), std::move(config));
        // A fatal assertion leaves only this function. When SetUp called it, GoogleTest then skips
        // the test body, so no test runs with a null server.
        ASSERT_TRUE(s) << s.error().message();
        server = std::move(*s);
    }

    Device device(const net::Timings& t) {
        Device d;
        d.endpoint = bed.endpoint(d.key, t);
        d.client = std::make_shared<net::RendezvousClient>(server->address(), d.endpoint, server->public_key(), t);
        return d;
    }
    Device device() { return device(timings); }

    rt::Result<protocol::Registered, net::NetError> register_device(Device& d,
                                                               const std::string& name = "Laptop") {
        return bed.run(
            d.client->register_device(name, protocol::OWN_OS, std::string(protocol::CORE_VERSION)));
    }
    // Throws instead of asserting, since GoogleTest's fatal assertions work only in functions
    // returning void.
    std::uint64_t registered_id(Device& d) {
        auto r = register_device(d);
        if (!r) throw std::runtime_error(r.error().message());
        return r->device_id().value();
    }

    static protocol::Announce announcement(std::uint64_t id, const Device& d) {
        protocol::Announce a;
        *a.mutable_protocol_version() = protocol::own_version();
        a.mutable_device_id()->set_value(id);
        a.set_name("Büro");
        a.set_os(protocol::OWN_OS);
        a.set_core_version(std::string(protocol::CORE_VERSION));
        a.add_lan_addrs("127.0.0.1:" + std::to_string(d.endpoint->local_address().port()));
        return a;
    }

    // Declared first and so destroyed last: the server runs on this runtime and has to be gone
    // before it.
    QuicTestBed bed;
    net::Timings timings = fast_timings();
    std::shared_ptr<testsupport::RendezvousServer> server;
};

}  // namespace kestavon::testsupport

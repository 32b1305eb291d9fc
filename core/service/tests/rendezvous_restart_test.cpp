// Two started cores at a test rendezvous server that keeps its registry in a
// file: the server stops and a new one starts on the same port with the same
// key and file. The cores announce the IDs they hold again, are accepted
// without registering anew, and one connects to the other through the new
// server.

#include <gtest/gtest.h>

#include "service/connect.h"
#include "service/core_start.h"
#include "service_fixture.h"
#include "support/general/temp_dir.h"
#include "support/net/quic_test_bed.h"
#include "support/net/rendezvous_state.h"
#include "support/session/allowing_access_handler.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;
using testing::ScriptedKeyStore;
using testsupport::Exchange;
using testsupport::RendezvousServer;

class RendezvousRestart : public ::testing::Test {
protected:
    void SetUp() override {
        bed.timings.session.control_stream = 2s;
        bed.timings.session.hello = 2s;
    }

    // A server with the test's key and state file on `port` (0: any), once
    // the previous server has let go of both.
    std::shared_ptr<RendezvousServer> start_server(unsigned short port) {
        std::shared_ptr<RendezvousServer> server;
        eventually(
            [&] {
                auto file = testsupport::RendezvousStateFile::open(state);
                if (!file) return false;
                RendezvousServer::Config config;
                config.state = std::move(*file);
                config.key = server_key;
                config.bind = testsupport::loopback(port);
                config.timings = bed.timings.net;
                auto s = RendezvousServer::start(bed.executor(), std::move(config));
                if (!s) return false;
                server = std::move(*s);
                return true;
            },
            10s);
        return server;
    }

    std::uint64_t online_id(const Core& core, RendezvousServer& server) {
        if (!eventually([&] { return bed.run(core.device_id()).has_value(); }, 10s))
            throw std::runtime_error("no ID");
        const auto id = *bed.run(core.device_id());
        if (!eventually([&] { return server.registry().presence_of(id).has_value(); }, 10s))
            throw std::runtime_error("not announced");
        return id;
    }

    testing::ServiceBed bed;
    testsupport::TempDir dir;
    std::filesystem::path state = dir / "rendezvous.db";
    identity::DeviceKey server_key = identity::DeviceKey::generate();
};

TEST_F(RendezvousRestart, CoresKeepTheirIdsAndConnectThroughTheRestartedServer) {
    auto server = start_server(0);
    ASSERT_TRUE(server);
    const auto at = server->address();
    const RendezvousConfig rv{at, server_key.public_key()};
    auto target = bed.start(bed.config(std::make_shared<ScriptedKeyStore>(), rv));
    bed.run(target.set_access_handler(
        std::make_shared<testsupport::AllowingAccessHandler>(testsupport::remote_control_only())));
    auto controller = bed.start(bed.config(std::make_shared<ScriptedKeyStore>(), rv));
    const auto target_id = online_id(target, *server);
    const auto controller_id = online_id(controller, *server);
    EventLog target_events(bed.executor(), target.subscribe());
    EventLog controller_events(bed.executor(), controller.subscribe());

    server.reset();
    server = start_server(at.port());
    ASSERT_TRUE(server) << "no second server on port " << at.port();
    EXPECT_EQ(server->registry().device_ids().size(), 2u);
    ASSERT_TRUE(eventually(
        [&] {
            return server->registry().presence_of(target_id).has_value() &&
                   server->registry().presence_of(controller_id).has_value();
        },
        10s));
    EXPECT_EQ(bed.run(target.device_id()), target_id);
    EXPECT_EQ(bed.run(controller.device_id()), controller_id);
    EXPECT_TRUE(server->received(Exchange::Register).empty());
    EXPECT_TRUE(target_events.of<event::Registered>().empty());
    EXPECT_TRUE(controller_events.of<event::Registered>().empty());

    auto session = bed.run(connect(controller, target_id, std::nullopt), 15s);
    ASSERT_TRUE(session) << session.error().display();
    EXPECT_EQ(server->received(Exchange::Connect).size(), 1u);
    EXPECT_EQ(controller->known_peers.lookup(target_id), target->endpoint->device_key().public_key());
    bed.run(shutdown(controller));
    bed.run(shutdown(target));
}

}  // namespace
}  // namespace kestavon::core

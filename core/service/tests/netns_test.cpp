// Whole devices in network namespaces of the test's own, each a core peer
// program on the fake platform backend: the LAN route with real avahi
// daemons, the punched route through plain masquerade, the relayed route
// behind fully random masquerade, a LAN impostor, and a rendezvous host name
// that only resolves later. Skipped where namespaces cannot be made.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/general/eventually.h"
#include "support/net/line_peer.h"
#include "support/net/mdns_netns.h"
#include "support/net/nat_netns.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::MdnsNetns;
using testsupport::NatMapping;
using testsupport::NatTopology;

using Peer = testsupport::LinePeer;

// The state names of one controller session, in the order its events came.
std::vector<std::string> controller_story(const Peer& peer, const std::string& session) {
    std::vector<std::string> out;
    const std::regex state(R"re("state":\{"state":"([a-z_]+)"(,"path":"([a-z]+)")?)re");
    for (const auto& l : peer.seen("session " + session + " controller ")) {
        std::smatch m;
        if (l.find("\"kind\":\"waiting_approval\"") != std::string::npos) {
            out.push_back("waiting_approval");
        } else if (std::regex_search(l, m, state)) {
            out.push_back(m[3].matched ? m[1].str() + ":" + m[3].str() : m[1].str());
        } else if (l.find("\"kind\":\"closed\"") != std::string::npos) {
            out.push_back("closed");
        }
    }
    return out;
}

std::vector<std::string> peer_argv(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {KESTAVON_CORE_PEER};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The /etc files `ip netns exec` lays over the namespace's view, kept while
// the object lives.
class NetnsEtc {
public:
    explicit NetnsEtc(const std::string& ns) : dir_("/etc/netns/" + ns) {
        std::filesystem::create_directories(dir_);
        std::ofstream(dir_ / "hosts") << "127.0.0.1 localhost\n";
        // A resolver that answers at once: nothing listens there.
        std::ofstream(dir_ / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
    }
    ~NetnsEtc() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Appended in place: the bind mount shows the same file.
    void add_host(const std::string& address, const std::string& name) {
        std::ofstream(dir_ / "hosts", std::ios::app) << address << " " << name << "\n";
    }

private:
    std::filesystem::path dir_;
};

// Two namespaces on one link, each with its own avahi daemon.
struct Lan {
    std::unique_ptr<MdnsNetns> a, b;
    static constexpr const char* A_ADDR = "10.77.0.1";
    static constexpr const char* B_ADDR = "10.77.0.2";

    // Empty on success, else why not; `skip` set where namespaces cannot be made.
    std::string make(std::string& skip) {
        if (!testsupport::running_as_root()) {
            skip = "network namespaces need root";
            return "";
        }
        std::string why;
        a = MdnsNetns::create(why);
        if (a) b = MdnsNetns::create(why);
        if (!a || !b) {
            skip = "network namespaces not available here: " + why;
            return "";
        }
        if (!testsupport::link_netns(*a, std::string(A_ADDR) + "/24", *b, std::string(B_ADDR) + "/24", why))
            return why;
        if (!a->start_daemons(why) || !b->start_daemons(why)) {
            skip = "no dbus-daemon/avahi-daemon: " + why;
            return "";
        }
        return "";
    }
};

std::unique_ptr<Peer> spawn_peer(const MdnsNetns& ns, const std::vector<std::string>& extra) {
    std::string why;
    auto p = ns.spawn(peer_argv(extra), why);
    if (!p) return nullptr;
    auto peer = std::make_unique<Peer>(std::move(p));
    if (!peer->wait_for("started ", 10s)) return nullptr;
    return peer;
}

// A connect and what the session does once it is up: frames arrive at the
// controller, input lands on the controlled device's backend.
void expect_working_session(Peer& controller, Peer& controlled, const std::string& target,
                            const std::string& path, const std::vector<std::string>& route_states) {
    controller.send("connect " + target);
    auto connected = controller.wait_for_any({"connected ", "failed "}, 20s);
    ASSERT_TRUE(connected && connected->rfind("connected ", 0) == 0) << connected.value_or("no answer to connect");
    EXPECT_EQ(controller.word(*connected, 2), path);
    const auto session = controller.word(*connected, 1);
    std::vector<std::string> story = {"resolving"};
    story.insert(story.end(), route_states.begin(), route_states.end());
    story.insert(story.end(), {"authenticating", "waiting_approval", "active:" + path});
    // The session's own events reach the output on their own path, after
    // or before the answer to the connect.
    testsupport::eventually([&] {
        controller.drain(100ms);
        return controller_story(controller, session).size() >= story.size();
    });
    EXPECT_EQ(controller_story(controller, session), story);

    controller.send("frames " + session + " 5");
    auto frames = controller.wait_for("frames " + session + " ", 15s);
    ASSERT_TRUE(frames);
    EXPECT_EQ(controller.word(*frames, 2), "5");
    controller.send("input " + session);
    ASSERT_TRUE(controller.wait_for("input sent", 5s));
    bool landed = false;
    for (int i = 0; i < 50 && !landed; ++i) {
        controlled.send("injected");
        auto n = controlled.wait_for("injected ", 5s);
        landed = n && controlled.word(*n, 1) != "0";
        if (!landed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(landed);
}

// Each test on a LAN of its own, skipped where one cannot be made.
class CoreNetns : public ::testing::Test {
protected:
    void SetUp() override {
        std::string skip;
        const auto problem = lan.make(skip);
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_EQ(problem, "");
    }

    Lan lan;
};

TEST_F(CoreNetns, LanRouteOverMdnsWithoutAnyServer) {
    // Registered earlier: it holds an ID, and no server is needed on the LAN.
    auto controlled = spawn_peer(*lan.b, {"--name", "Werkstatt", "--device-id", "123456782", "--approve", "yes"});
    auto controller = spawn_peer(*lan.a, {"--name", "Laptop"});
    ASSERT_TRUE(controlled && controller);
    expect_working_session(*controller, *controlled, "123456782", "lan", {"punching"});
}

class NatRoutes : public ::testing::Test {
protected:
    std::string setup(NatMapping mapping) {
        std::string why;
        bool not_permitted = false;
        topology = NatTopology::create(mapping, mapping, why, not_permitted);
        if (!topology) {
            if (not_permitted) skipped = "network namespaces not available here: " + why;
            return why;
        }
        server = topology->spawn_in(topology->public_ns(),
                                    {KESTAVON_RENDEZVOUS_SERVER, "--listen", server_addr, "--relay", relay_addr,
                                     "--punch-delay-ms", "300"},
                                    why);
        if (!server) return why;
        auto line = server->read_line(10s);
        if (!line || line->rfind("listening ", 0) != 0) return "rendezvous server did not start";
        server_key = line->substr(line->rfind(' ') + 1);
        relay = topology->spawn_in(topology->public_ns(),
                                   {KESTAVON_UDP_RELAY, "--listen", relay_addr, "--server-key", server_key}, why);
        if (!relay) return why;
        line = relay->read_line(10s);
        if (!line || line->rfind("listening ", 0) != 0) return "relay did not start";
        return "";
    }
    std::unique_ptr<Peer> peer_on(const std::string& ns, const std::vector<std::string>& extra) {
        std::string why;
        std::vector<std::string> argv = peer_argv({"--server", server_addr, "--server-key", server_key});
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto p = topology->spawn_in(ns, argv, why);
        if (!p) return nullptr;
        auto peer = std::make_unique<Peer>(std::move(p));
        if (!peer->wait_for("started ", 10s)) return nullptr;
        return peer;
    }

    // The controlled device behind B, the controller behind A, both online at
    // the server on the public side; then a working session between them.
    void connect_through_the_server(NatMapping mapping, const std::string& path,
                                    const std::vector<std::string>& route_states) {
        const auto problem = setup(mapping);
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        ASSERT_EQ(problem, "");
        auto controlled = peer_on(topology->host_b(), {"--name", "Werkstatt", "--approve", "yes"});
        ASSERT_TRUE(controlled);
        auto id = controlled->wait_for("registered ", 15s);
        ASSERT_TRUE(id);
        ASSERT_TRUE(controlled->wait_for("rendezvous online ", 15s));
        auto controller = peer_on(topology->host_a(), {"--name", "Laptop"});
        ASSERT_TRUE(controller && controller->wait_for("rendezvous online ", 15s));
        expect_working_session(*controller, *controlled, controlled->word(*id, 1), path, route_states);
    }

    const std::string server_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21116";
    const std::string relay_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21117";
    std::unique_ptr<NatTopology> topology;
    std::unique_ptr<ChildProcess> server, relay;
    std::string server_key, skipped;
};

TEST_F(NatRoutes, PunchedThroughPlainMasquerade) {
    connect_through_the_server(NatMapping::EndpointIndependent, "direct", {"punching"});
}

TEST_F(NatRoutes, RelayedBehindFullyRandomMasquerade) {
    connect_through_the_server(NatMapping::Symmetric, "relay", {"punching", "relaying"});
}

// A connect to a device whose new ID may not have crossed the link yet:
// tried again while the answer is a failure.
std::optional<std::string> connect_on_the_lan(Peer& controller, const std::string& args) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        controller.send("connect " + args);
        auto answer = controller.wait_for_any({"connected ", "failed "}, 20s);
        if (!answer) return std::nullopt;
        if (answer->rfind("connected ", 0) == 0) return answer;
        std::this_thread::sleep_for(500ms);
    }
    return std::nullopt;
}

// The rendezvous server inside namespace A, on the link both namespaces share.
std::unique_ptr<ChildProcess> lan_server(const Lan& lan, std::string& key) {
    std::string why;
    auto server = lan.a->spawn({KESTAVON_RENDEZVOUS_SERVER, "--listen", std::string(Lan::A_ADDR) + ":21116"}, why);
    if (!server) return nullptr;
    auto line = server->read_line(10s);
    if (!line || line->rfind("listening ", 0) != 0) return nullptr;
    key = line->substr(line->rfind(' ') + 1);
    return server;
}

TEST_F(CoreNetns, AnImpostorAnnouncingAKnownDevicesIdIsNeverConnectedTo) {
    std::string key;
    auto server = lan_server(lan, key);
    ASSERT_TRUE(server);
    const std::string server_addr = std::string(Lan::A_ADDR) + ":21116";

    // The genuine device proves its password once on the LAN: from then on
    // the controller knows its key.
    auto genuine = spawn_peer(*lan.b, {"--name", "Werkstatt", "--server", server_addr, "--server-key", key,
                                       "--password", "geheim"});
    ASSERT_TRUE(genuine);
    auto id_line = genuine->wait_for("registered ", 15s);
    ASSERT_TRUE(id_line);
    const auto id = genuine->word(*id_line, 1);
    auto controller = spawn_peer(*lan.a, {"--name", "Laptop", "--server", server_addr, "--server-key", key});
    ASSERT_TRUE(controller && controller->wait_for("rendezvous online ", 15s));
    // The re-announcement with the new ID takes a moment to reach the other daemon.
    const auto first = connect_on_the_lan(*controller, id + " geheim");
    ASSERT_TRUE(first);
    EXPECT_EQ(controller->word(*first, 2), "lan");
    genuine->send("quit");
    ASSERT_TRUE(genuine->wait_for("bye", 10s));

    // The impostor announces the same ID with a key of its own and would
    // approve anything.
    auto impostor = spawn_peer(*lan.b, {"--name", "Werkstatt", "--device-id", id, "--approve", "yes"});
    ASSERT_TRUE(impostor);
    impostor->drain(2500ms);  // announced and seen across the link
    controller->send("connect " + id);
    auto answer = controller->wait_for("failed ", 20s);
    ASSERT_TRUE(answer) << "the controller connected";
    // The rendezvous route instead, where the genuine device is offline.
    EXPECT_EQ(controller->word(*answer, 1), "device_offline");
    impostor->drain(500ms);
    EXPECT_TRUE(impostor->seen("session ").empty());
}

TEST_F(CoreNetns, AHostNameThatResolvesOnlyLaterLeavesTheCoreRunning) {
    std::string key;
    auto server = lan_server(lan, key);
    ASSERT_TRUE(server);
    NetnsEtc etc(lan.b->name());

    auto controlled = spawn_peer(*lan.a, {"--name", "Werkstatt", "--server", std::string(Lan::A_ADDR) + ":21116",
                                          "--server-key", key, "--approve", "yes"});
    ASSERT_TRUE(controlled);
    auto id_line = controlled->wait_for("registered ", 15s);
    ASSERT_TRUE(id_line);
    // No network yet, as at login: the name does not resolve.
    auto controller =
        spawn_peer(*lan.b, {"--name", "Laptop", "--server", "rv.kestavon.test:21116", "--server-key", key});
    ASSERT_TRUE(controller);
    auto offline = controller->wait_for("rendezvous offline ", 15s);
    ASSERT_TRUE(offline);
    EXPECT_NE(offline->find("Rendezvous: Adresse „rv.kestavon.test:21116“ nicht auflösbar"), std::string::npos)
        << *offline;
    // The LAN works meanwhile.
    const auto connected = connect_on_the_lan(*controller, controlled->word(*id_line, 1));
    ASSERT_TRUE(connected);
    EXPECT_EQ(controller->word(*connected, 2), "lan");
    // Once the name resolves, the loop registers on its next attempt.
    etc.add_host(Lan::A_ADDR, "rv.kestavon.test");
    EXPECT_TRUE(controller->wait_for("registered ", 10s));
    EXPECT_TRUE(controller->wait_for("rendezvous online ", 10s));
}

}  // namespace
}  // namespace kestavon::core

// Connect → Active per route, between two whole devices (core peer programs
// on the fake platform backend) in network namespaces of their own: the LAN
// route over real avahi daemons, the punched route through plain masquerade
// and the relayed route behind fully random masquerade. Each connect is timed
// by the controller from the call to the opened session (Granted received,
// Active reported), then disconnected. Needs root.
//
//   connect_bench [rounds]     (default 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/net/line_peer.h"
#include "support/net/mdns_netns.h"
#include "support/net/nat_netns.h"

namespace {

using namespace std::chrono_literals;
using kestavon::testsupport::ChildProcess;
using kestavon::testsupport::LinePeer;
using kestavon::testsupport::MdnsNetns;
using kestavon::testsupport::NatMapping;
using kestavon::testsupport::NatTopology;

// Takes over a spawned child and waits up to 10 s for its "started " line. A null child gives null
// back, so callers can pass a spawn's result straight in and check only what comes out; null then
// covers both a failed spawn and a peer that stayed silent.
std::unique_ptr<LinePeer> started(std::unique_ptr<ChildProcess> p) {
    if (!p) return nullptr;
    auto peer = std::make_unique<LinePeer>(std::move(p));
    if (!peer->wait_for("started ", 10s)) return nullptr;
    return peer;
}

// `rounds` connects and disconnects; the milliseconds of each that succeeded.
std::vector<double> measure(LinePeer& controller, const std::string& target, int rounds, std::string& path) {
    // A failed round adds nothing here, so the size is the number of successes and can be below
    // rounds.
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        controller.send("connect " + target);
        // Waiting for either answer lets a refused connect end its round at once instead of using
        // up the 30 s.
        auto answer = controller.wait_for_any({"connected ", "failed "}, 30s);
        // No answer in time and a "failed " line both land here; rfind from position 0 matches
        // only a prefix.
        if (!answer || answer->rfind("connected ", 0) != 0) {
            std::cerr << "  round " << i << ": " << answer.value_or("no answer") << "\n";
            continue;
        }
        // Word 1 of the answer goes back in the disconnect, word 2 is the path and word 3 the
        // milliseconds. The path is overwritten each time, so the report shows that of the last
        // successful round.
        path = LinePeer::word(*answer, 2);
        ms.push_back(std::stod(LinePeer::word(*answer, 3)));
        controller.send("disconnect " + LinePeer::word(*answer, 1));
        // The next connect must not start while this session is still ending. A timeout here is
        // not counted as a failure.
        controller.wait_for("disconnected ", 10s);
    }
    return ms;
}

void report(const char* route, std::vector<double> ms, const std::string& path, int rounds) {
    if (ms.empty()) {
        std::printf("%-8s no connect succeeded\n", route);
        return;
    }
    // The index lookup below as well as front() and back() as minimum and maximum depend on this
    // order.
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) {
        // With 20 samples the median is index 10, the 11th smallest, and p99 is 19.8 cut to 19,
        // the largest. The clamp keeps q = 1 inside the vector.
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    };
    std::printf("%-8s path %-6s %2zu/%d  median %7.1f ms  p99 %7.1f ms  min %7.1f  max %7.1f\n", route,
                path.c_str(), ms.size(), rounds, at(0.5), at(0.99), ms.front(), ms.back());
}

void lan_route(int rounds) {
    std::string why;
    auto a = MdnsNetns::create(why);
    // Skipped when the first namespace failed, so why keeps that first reason.
    auto b = a ? MdnsNetns::create(why) : nullptr;
    // The order matters: the link and its addresses are in place before either avahi daemon
    // starts.
    if (!a || !b || !kestavon::testsupport::link_netns(*a, "10.77.0.1/24", *b, "10.77.0.2/24", why) ||
        !a->start_daemons(why) || !b->start_daemons(why)) {
        std::printf("lan      not measured: %s\n", why.c_str());
        return;
    }
    // The fixed device id lets the controller name its target without a server handing one out.
    auto controlled = started(b->spawn({KESTAVON_CORE_PEER, "--name", "Werkstatt", "--device-id", "123456782",
                                        "--approve", "yes", "--fast", "no"},
                                       why));
    auto controller = started(a->spawn({KESTAVON_CORE_PEER, "--name", "Laptop", "--fast", "no"}, why));
    if (!controlled || !controller) {
        std::printf("lan      not measured: peers did not start\n");
        return;
    }
    controller->drain(2s);  // the announcement crosses the link
    std::string path;
    // report takes path by reference, so it sees what measure wrote whichever argument is
    // evaluated first.
    report("lan", measure(*controller, "123456782", rounds, path), path, rounds);
}

void nat_route(const char* route, NatMapping mapping, int rounds) {
    std::string why;
    bool not_permitted = false;
    auto topology = NatTopology::create(mapping, mapping, why, not_permitted);
    if (!topology) {
        std::printf("%-8s not measured: %s\n", route, why.c_str());
        return;
    }
    const std::string server_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21116";
    const std::string relay_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21117";
    // The server comes first because the relay and both peers need the key it prints.
    auto server =
        topology->spawn_in(topology->public_ns(),
                           {KESTAVON_RENDEZVOUS_SERVER, "--listen", server_addr, "--relay", relay_addr}, why);
    auto line = server ? server->read_line(10s) : std::nullopt;
    if (!line) {
        std::printf("%-8s not measured: no rendezvous server\n", route);
        return;
    }
    // The key is the last word of the server's line; without any space, npos + 1 is 0 and the
    // whole line is taken.
    const auto key = line->substr(line->rfind(' ') + 1);
    auto relay = topology->spawn_in(topology->public_ns(),
                                    {KESTAVON_UDP_RELAY, "--listen", relay_addr, "--server-key", key}, why);
    if (!relay || !relay->read_line(10s)) {
        std::printf("%-8s not measured: no relay\n", route);
        return;
    }
    const std::vector<std::string> rv = {"--server", server_addr, "--server-key", key, "--fast", "no"};
    // Builds program, own options, then the rendezvous options both peers share.
    auto argv = [&](std::vector<std::string> own) {
        std::vector<std::string> out = {KESTAVON_CORE_PEER};
        out.insert(out.end(), own.begin(), own.end());
        out.insert(out.end(), rv.begin(), rv.end());
        return out;
    };
    auto controlled = started(
        topology->spawn_in(topology->host_b(), argv({"--name", "Werkstatt", "--approve", "yes"}), why));
    auto controller = started(topology->spawn_in(topology->host_a(), argv({"--name", "Laptop"}), why));
    auto id = controlled ? controlled->wait_for("registered ", 15s) : std::nullopt;
    // Both peers must be online before the first connect, or the first round would time the
    // registration too. The id to dial is word 1 of the controlled peer's "registered " line.
    if (!controller || !id || !controller->wait_for("rendezvous online ", 15s)) {
        std::printf("%-8s not measured: peers did not come online\n", route);
        return;
    }
    std::string path;
    report(route, measure(*controller, LinePeer::word(*id, 1), rounds, path), path, rounds);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, and max raises that and negative values to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    if (!kestavon::testsupport::running_as_root()) {
        std::printf("connect_bench needs root (network namespaces)\n");
        return 0;
    }
    std::printf("connect -> Active, %d rounds per route (real timings, fake backend)\n", rounds);
    lan_route(rounds);
    // The names are the routes expected from each mapping; the path column shows the one actually
    // taken.
    nat_route("punched", NatMapping::EndpointIndependent, rounds);
    nat_route("relayed", NatMapping::Symmetric, rounds);
    return 0;
}

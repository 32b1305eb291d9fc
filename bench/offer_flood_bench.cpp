// What offers from a stranger registered at the same rendezvous server cost
// a controlled device: one offer listing 20,000 candidate addresses, and 50
// offers within 2 s. Counts the addresses the device dials and its resident
// memory, once with the offer bounds lifted and once with the real ones.
// The offers' texts are loopback addresses at one port, so every dial is
// seen. Prints figures; asserts nothing.
//
// Usage: offer_flood_bench [candidates, default 20000] [offers, default 50]
//        offer_flood_bench nat [folder of the test programs]
//
// The second form, as root: a whole device behind a NAT (a core peer
// program; by default the one built beside this, or an older build's) while
// 8 strangers' keys, registered at the same rendezvous server, ask it for
// offers every 0.5 s; a real controller behind another NAT connects 10
// times. Counts the connects that succeeded.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "identity/device_key.h"
#include "identity/volatile_key_store.h"
#include "net/connect/rendezvous_address.h"
#include "net/connect/rendezvous_client.h"
#include "net/quic/endpoint.h"
#include "protocol/version.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "service/core_start.h"
#include "support/net/dial_targets.h"
#include "support/net/line_peer.h"
#include "support/net/mdns_netns.h"
#include "support/net/nat_netns.h"
#include "support/net/rendezvous_server.h"
#include "support/remote/fake_backend.h"

#include "bench_helpers.h"

#ifndef KESTAVON_TEST_PROGRAMS
#define KESTAVON_TEST_PROGRAMS "."
#endif

namespace {

using namespace kestavon;
using bench::block;
using bench::rss_kib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The highest resident size seen while `window` passes.
long peak_rss_kib(std::chrono::milliseconds window) {
    // Sampling starts before the loop, so even an empty window gives a reading. A spike shorter
    // than the 20 ms between samples can be missed.
    long peak = rss_kib();
    for (const auto until = Clock::now() + window; Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        peak = std::max(peak, rss_kib());
    }
    return peak;
}

// Builds one offer under a newly generated key, so repeated calls look like different peers to the
// device.
protocol::RendezvousMessage offer_of(const testsupport::DialTargets& targets, const std::string& prefix,
                                     int count) {
    protocol::RendezvousMessage m;
    auto& o = *m.mutable_peer_offer();
    const auto key = identity::DeviceKey::generate().public_key();
    o.mutable_peer_key()->set_ed25519(std::string(key.begin(), key.end()));
    o.mutable_peer()->set_name("Fremder");
    for (int i = 0; i < count; ++i)
        o.add_lan_addrs(targets.text(prefix + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)));
    return m;
}

// Runs both measures against one device, with the default bounds or with them lifted. Server,
// device and dial targets share this process, so the memory figures are best read as growth over
// the reading taken just before. A failed setup ends the whole program with status 1.
void run(bool bounded, int candidates, int offers) {
    rt::Runtime rt(rt::RuntimeOptions{4, 2});
    testsupport::RendezvousServer::Config sc;
    auto server = testsupport::RendezvousServer::start(rt.executor(), std::move(sc));
    if (!server) {
        std::fprintf(stderr, "server: %s\n", server.error().message().c_str());
        std::exit(1);
    }
    core::CoreConfig c;
    c.device_label = "Bench";
    // Port 0 lets the system pick a free port on loopback.
    c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.key_store = std::make_shared<identity::VolatileKeyStore>();
    auto backend = std::make_shared<testsupport::FakeBackend>();
    c.make_backend = [backend] { return backend; };
    // mDNS is reported as unavailable, so discovery on the local network adds nothing to the dials
    // counted.
    c.make_mdns = [] {
        return rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>(
            rt::err(net::MdnsError::unavailable("bench")));
    };
    c.rendezvous = core::RendezvousConfig{(*server)->address(), (*server)->public_key()};
    // The bounded run leaves these three timings at their defaults; the largest size_t takes them
    // out of play.
    if (!bounded) {
        c.timings.offer_candidates = std::numeric_limits<std::size_t>::max();
        c.timings.offers_at_once = std::numeric_limits<std::size_t>::max();
        c.timings.offers_on_record = std::numeric_limits<std::size_t>::max();
    }
    auto started = block(rt, core::start(rt.executor(), std::move(c)));
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
        std::exit(1);
    }
    auto core = std::move(*started);
    // 0 stands for "not online yet" and is tested after the loop.
    std::uint64_t id = 0;
    // Waits up to 10 s until the device knows its ID and the server's registry lists that ID as
    // present, because the offers below are pushed to it through the server. The pause sits in the
    // loop's step, so the break skips it.
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
        auto held = block(rt, core.device_id());
        if (held && (*server)->registry().presence_of(*held)) {
            id = *held;
            break;
        }
    }
    if (!id) {
        std::fprintf(stderr, "the device did not come online\n");
        std::exit(1);
    }
    const char* label = bounded ? "bounded" : "unbounded";

    {
        // The targets live for this block alone; the second measure opens new ones and so counts
        // from zero.
        testsupport::DialTargets targets;
        const auto m = offer_of(targets, "127.1.", candidates);
        // Read after the message is built, so the offer's own 20,000 strings are in the baseline
        // and not in the growth.
        const long before = rss_kib();
        (*server)->push(id, m);
        const long peak = peak_rss_kib(4s);
        std::printf(
            "%-9s one offer of %d candidates: %zu addresses dialled, RSS %ld -> peak %ld MB (+%ld MB)\n",
            label, candidates, targets.targets().size(), before / 1024, peak / 1024, (peak - before) / 1024);
    }
    std::this_thread::sleep_for(4s);  // the race and the answer's wait run out
    {
        testsupport::DialTargets targets;
        const long before = rss_kib();
        const auto started_at = Clock::now();
        long peak = before;
        for (int n = 0; n < offers; ++n) {
            (*server)->push(id, offer_of(targets, "127." + std::to_string(n + 2) + ".", 200));
            // 50 offers leave 40 ms between pushes. The time spent pushing comes on top, which is
            // why the printed duration is measured and not assumed to be 2 s.
            std::this_thread::sleep_for(2000ms / offers);
            peak = std::max(peak, rss_kib());
        }
        const double took = std::chrono::duration<double>(Clock::now() - started_at).count();
        // Dials begun by the last offers may still raise memory after the pushing ends, so the
        // peak is followed for another 3 s.
        peak = std::max(peak, peak_rss_kib(3s));
        std::printf(
            "%-9s %d offers of 200 candidates in %.1f s: %zu addresses dialled, RSS %ld -> peak %ld MB "
            "(+%ld MB)\n",
            label, offers, took, targets.targets().size(), before / 1024, peak / 1024,
            (peak - before) / 1024);
    }
    // The device is shut down while the server and the runtime that drives its coroutines still
    // exist.
    block(rt, core::shutdown(core));
}

// --- the strangers' asking and a controller behind a NAT ---

// Run inside the public namespace: 8 keys, each registered, ask the server
// for offers to `target` every 0.5 s until killed.
int ask_as_strangers(const std::string& server, const std::string& server_key_hex, std::uint64_t target) {
    rt::Runtime rt(rt::RuntimeOptions{2, 1});
    // Status 2 means an address or key that does not parse; status 1, below, means a registration
    // that failed.
    auto address = net::RendezvousAddress::parse(server);
    auto server_key = net::parse_server_key(server_key_hex);
    if (!address || !server_key) return 2;
    std::vector<std::shared_ptr<net::RendezvousClient>> askers;
    // Every stranger has its own key and its own UDP socket, so the server deals with eight
    // separate clients and not one client asking eight times.
    for (int i = 0; i < 8; ++i) {
        const auto key = identity::DeviceKey::generate();
        asio::ip::udp::socket socket(rt.io_context(), {asio::ip::address_v4::any(), 0});
        auto endpoint = net::make_endpoint(std::move(socket), key, {}).value();
        auto client =
            std::make_shared<net::RendezvousClient>(*address, endpoint, *server_key, net::Timings{});
        const auto own = protocol::own_device_info(std::nullopt, "Fremder");
        auto registered =
            block(rt, client->register_device("Fremder " + std::to_string(i), own.os(), own.core_version()));
        if (!registered) {
            std::fprintf(stderr, "stranger %d: %s\n", i, registered.error().message().c_str());
            return 1;
        }
        askers.push_back(std::move(client));
    }
    // Printed once all eight are registered; behind_nat waits for this line. Standard output is a
    // pipe there and would be buffered, so without the flush the parent would wait in vain.
    std::printf("asking\n");
    std::fflush(stdout);
    // The counters are raised by tasks on the runtime's threads and read by the loop below, hence
    // atomic; shared ownership keeps them alive for the tasks.
    auto answered = std::make_shared<std::atomic<int>>(0);
    auto refused = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::TaskHandle<void>> tasks;
    for (auto& a : askers)
        tasks.push_back(rt.spawn(
            [a, target, answered, refused]() -> asio::awaitable<void> {
                for (;;) {
                    // The next start is fixed before the request goes out, so the request's own
                    // time counts towards the 500 ms. An answer after 120 ms leaves 380 ms to
                    // sleep; one that takes longer than 500 ms is followed by the next request at
                    // once.
                    const auto next = Clock::now() + 500ms;
                    ++*(co_await a->request_connection(target) ? answered : refused);
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
                    if (left > 0ms) co_await rt::sleep_for(left);
                }
            },
            "ask"));
    // Prints running totals, not counts per second, so a reader needs just the latest line. The
    // loop has no exit, which also keeps the task handles alive until the process is killed.
    for (;;) {
        std::this_thread::sleep_for(1s);
        std::printf("asked %d %d\n", answered->load(), refused->load());
        std::fflush(stdout);
    }
}

// Takes over the child and hands it back once it has printed first_line. A failed spawn and 15 s
// without that line both give null, so callers have one case to check.
std::unique_ptr<testsupport::LinePeer> started_peer(std::unique_ptr<testsupport::ChildProcess> p,
                                                    const char* first_line) {
    if (!p) return nullptr;
    auto peer = std::make_unique<testsupport::LinePeer>(std::move(p));
    if (!peer->wait_for(first_line, 15s)) return nullptr;
    return peer;
}

// Whatever keeps the measure from being set up is printed and returns 0, so a machine without root
// or namespaces does not count as a failure.
int behind_nat(const std::string& programs, const std::string& self) {
    using testsupport::LinePeer;
    using testsupport::NatTopology;
    if (!testsupport::running_as_root()) {
        std::printf("offer_flood_bench nat needs root (network namespaces)\n");
        return 0;
    }
    std::string why;
    bool not_permitted = false;
    // Endpoint-independent mapping keeps one outside port for an inside socket whatever the
    // destination, the kind of NAT that hole punching can get through.
    auto topology = NatTopology::create(testsupport::NatMapping::EndpointIndependent,
                                        testsupport::NatMapping::EndpointIndependent, why, not_permitted);
    if (!topology) {
        std::printf("not measured: %s\n", why.c_str());
        return 0;
    }
    const std::string server_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21116";
    const std::string relay_addr = std::string(NatTopology::PUBLIC_ADDR) + ":21117";
    auto server = topology->spawn_in(
        topology->public_ns(),
        {programs + "/kestavon_rendezvous_server", "--listen", server_addr, "--relay", relay_addr}, why);
    auto line = server ? server->read_line(10s) : std::nullopt;
    if (!line) {
        std::printf("not measured: no rendezvous server (%s)\n", why.c_str());
        return 0;
    }
    // The key is the last word of the server's first line. It has to be read before the relay and
    // the peers start, since they all take it as an argument.
    const auto key = line->substr(line->rfind(' ') + 1);
    auto relay = topology->spawn_in(
        topology->public_ns(),
        {programs + "/kestavon_udp_relay", "--listen", relay_addr, "--server-key", key}, why);
    if (!relay || !relay->read_line(10s)) {
        std::printf("not measured: no relay\n");
        return 0;
    }
    const auto peer_argv = [&](std::vector<std::string> own) {
        std::vector<std::string> out = {programs + "/kestavon_core_peer"};
        out.insert(out.end(), own.begin(), own.end());
        for (const auto& a : {std::string("--server"), server_addr, std::string("--server-key"), key,
                              std::string("--fast"), std::string("no")})
            out.push_back(a);
        return out;
    };
    // The core peer reports its registration only when it comes after the
    // program subscribed to events; a device that registered sooner is
    // started again, with a fresh key.
    std::unique_ptr<LinePeer> device;
    // An empty value means the registration was not reported, and drives the retry: at most five
    // attempts, each waiting up to 15 s for the start and 15 s for the ID.
    std::optional<std::string> id_line;
    for (int attempt = 0; attempt < 5 && !id_line; ++attempt) {
        // The new device is started before the assignment ends the previous one, so the two
        // overlap for a moment during a retry.
        device = started_peer(topology->spawn_in(topology->host_b(),
                                                 peer_argv({"--name", "Werkstatt", "--approve", "yes"}), why),
                              "started ");
        id_line = device ? device->wait_for("registered ", 15s) : std::nullopt;
    }
    auto controller = started_peer(
        topology->spawn_in(topology->host_a(), peer_argv({"--name", "Laptop"}), why), "started ");
    // The null checks come first because the last condition waits on the controller itself.
    if (!device || !controller || !id_line || !controller->wait_for("rendezvous online ", 15s)) {
        std::printf("not measured: the devices did not come online (%s%s%s)\n", device ? "" : "device ",
                    controller ? "" : "controller ", id_line ? "" : "no ID");
        return 0;
    }
    const auto id = LinePeer::word(*id_line, 1);
    // The arguments must keep the order main() reads them in: server address, server key, target
    // ID.
    auto strangers = started_peer(
        topology->spawn_in(topology->public_ns(), {self, "stranger-asker", server_addr, key, id}, why),
        "asking");
    if (!strangers) {
        std::printf("not measured: the strangers did not start asking\n");
        return 0;
    }
    std::this_thread::sleep_for(2s);  // every stranger has an answer open
    int ok = 0;
    std::string times;
    for (int i = 0; i < 10; ++i) {
        controller->send("connect " + id);
        auto answer = controller->wait_for_any({"connected ", "failed "}, 60s);
        if (answer && answer->rfind("connected ", 0) == 0) {
            ++ok;
            // Words count from 0. An answer "connected 4 direct 182.7" would add " direct/182"
            // here, and its word 1, the 4, is what the disconnect below names.
            times += " " + LinePeer::word(*answer, 2) + "/" +
                     std::to_string(static_cast<int>(std::stod(LinePeer::word(*answer, 3))));
            controller->send("disconnect " + LinePeer::word(*answer, 1));
            // Waiting for the end of this session lets the next connect start without it.
            controller->wait_for("disconnected ", 10s);
        } else {
            // A failure is listed by the word after "failed", and 60 s without an answer as
            // "none".
            times += " " + (answer ? LinePeer::word(*answer, 1) : std::string("none"));
        }
    }
    // The strangers report once a second, so 1.5 s of reading is long enough for a fresh total to
    // arrive.
    strangers->drain(1500ms);
    const auto asked = strangers->seen("asked ");
    const auto last = asked.empty() ? std::string("asked 0 0") : asked.back();
    std::printf(
        "controller behind a NAT, 8 strangers asking every 0.5 s: %d of 10 connected (path/ms:%s); "
        "the strangers' requests: %s offers, %s refused\n",
        ok, times.c_str(), LinePeer::word(last, 1).c_str(), LinePeer::word(last, 2).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    // The two mode words are tested before the arguments are read as numbers, since atoi would
    // turn them into 0 candidates.
    if (argc > 1 && std::string(argv[1]) == "nat") {
        // The strangers run as this program again, inside another namespace.
        char self[4096] = {};
        // readlink writes no terminating zero; the zeroed buffer and the byte held back supply it.
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        return behind_nat(argc > 2 ? argv[2] : KESTAVON_TEST_PROGRAMS, self);
    }
    if (argc > 4 && std::string(argv[1]) == "stranger-asker")
        return ask_as_strangers(argv[2], argv[3], std::stoull(argv[4]));
    const int candidates = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int offers = argc > 2 ? std::atoi(argv[2]) : 50;
    // Being set is enough, whatever the variable's value.
    const bool only_bounded = std::getenv("OFFER_BENCH_BOUNDED_ONLY") != nullptr;
    // The bounded run goes first, so memory the process keeps after the unbounded flood cannot
    // raise its baseline.
    run(true, candidates, offers);
    if (!only_bounded) run(false, candidates, offers);
    return 0;
}

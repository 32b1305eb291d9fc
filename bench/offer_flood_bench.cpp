// What offers from a stranger registered at the same rendezvous server cost
// a controlled device: one offer listing 20,000 candidate addresses, and 50
// offers within 2 s. Counts the addresses the device dials and its resident
// memory, once with the offer bounds lifted and once with the real ones.
// The offers' texts are loopback addresses at one port, so every dial is
// seen. Prints figures; asserts nothing.
//
// Usage: offer_flood_bench [candidates, default 20000] [offers, default 50]

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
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
#include "runtime/runtime.h"
#include "service/core_start.h"
#include "support/net/dial_targets.h"
#include "support/net/rendezvous_server.h"
#include "support/remote/fake_backend.h"

#include "bench_helpers.h"

namespace {

using namespace kestavon;
using bench::block;
using bench::rss_kib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The highest resident size seen while `window` passes.
long peak_rss_kib(std::chrono::milliseconds window) {
    long peak = rss_kib();
    for (const auto until = Clock::now() + window; Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        peak = std::max(peak, rss_kib());
    }
    return peak;
}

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
    c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.key_store = std::make_shared<identity::VolatileKeyStore>();
    auto backend = std::make_shared<testsupport::FakeBackend>();
    c.make_backend = [backend] { return backend; };
    c.make_mdns = [] {
        return rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>(
            rt::err(net::MdnsError::unavailable("bench")));
    };
    c.rendezvous = core::RendezvousConfig{(*server)->address(), (*server)->public_key()};
    if (!bounded) {
        c.timings.offer_candidates = std::numeric_limits<std::size_t>::max();
        c.timings.offers_at_once = std::numeric_limits<std::size_t>::max();
    }
    auto started = block(rt, core::start(rt.executor(), std::move(c)));
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
        std::exit(1);
    }
    auto core = std::move(*started);
    std::uint64_t id = 0;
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
        testsupport::DialTargets targets;
        const auto m = offer_of(targets, "127.1.", candidates);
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
            std::this_thread::sleep_for(2000ms / offers);
            peak = std::max(peak, rss_kib());
        }
        const double took = std::chrono::duration<double>(Clock::now() - started_at).count();
        peak = std::max(peak, peak_rss_kib(3s));
        std::printf(
            "%-9s %d offers of 200 candidates in %.1f s: %zu addresses dialled, RSS %ld -> peak %ld MB "
            "(+%ld MB)\n",
            label, offers, took, targets.targets().size(), before / 1024, peak / 1024,
            (peak - before) / 1024);
    }
    block(rt, core::shutdown(core));
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_level(spdlog::level::warn);
    const int candidates = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int offers = argc > 2 ? std::atoi(argv[2]) : 50;
    const bool only_bounded = std::getenv("OFFER_BENCH_BOUNDED_ONLY") != nullptr;
    run(true, candidates, offers);
    if (!only_bounded) run(false, candidates, offers);
    return 0;
}

// The core service on loopback with the fake platform backend: how long a
// start takes until Started is out, how long an incoming session takes from
// the controller's dial to Active, what an idle session costs in memory, and
// how long the owner's session takes to come up while a flood of silent
// connections arrives. Prints figures; asserts nothing.
//
// Usage: core_service_bench [rounds, default 200] [silent connections, default 1000]
//        core_service_bench strangers [core peer program]
//
// The second form measures a device (a core peer program, by default the one
// built beside this, or an older build's) against strangers who hold what
// they can (core_service_strangers.cpp).

#include <asio/ip/udp.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "identity/volatile_key_store.h"
#include "net/connect/peer_connection.h"
#include "protocol/version.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_start.h"
#include "service/core_state.h"
#include "session/access_request.h"
#include "session/controller_session.h"
#include "support/remote/fake_backend.h"
#include "support/session/allowing_access_handler.h"

#include "bench_helpers.h"
#include "core_service_strangers.h"

namespace {

using namespace kestavon;
using bench::block;
using bench::rss_kib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes its own copy to sort. The rank is q times n - 1, cut down: with 200 samples p50 is index
// 99 and p99 is 197.01, so index 197.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    std::printf("%-52s p50 %8.2f ms   p99 %8.2f ms   (n=%zu)\n", what, at(0.5), at(0.99), ms.size());
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Settings for a core on one loopback address. Each call brings a new volatile key store, so cores
// get separate identities unless the caller replaces the store, as bench_start does.
core::CoreConfig config_on(const char* address, std::shared_ptr<testsupport::FakeBackend> backend) {
    core::CoreConfig c;
    c.device_label = "Bench";
    // Port 0 lets the system pick a free port, so several cores can share an address; address_of
    // reads the port chosen.
    c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
    c.key_store = std::make_shared<identity::VolatileKeyStore>();
    // Every core built from this config gets the same backend object, not one of its own.
    c.make_backend = [backend] { return backend; };
    // Reports mDNS as unavailable, so no announcements on the network take part in the figures.
    c.make_mdns = [] {
        return rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>(
            rt::err(net::MdnsError::unavailable("bench")));
    };
    return c;
}

// Blocks until the start has finished. A failure ends the whole process with status 1, so callers
// can use the result without a check.
core::Core start_core(rt::Runtime& rt, core::CoreConfig config) {
    auto started = block(rt, core::start(rt.executor(), std::move(config)));
    if (!started) {
        std::fprintf(stderr, "start: %s\n", started.error().display().c_str());
        std::exit(1);
    }
    return std::move(*started);
}

asio::ip::udp::endpoint address_of(const core::Core& c) {
    return {c->endpoint->local_address().address(), c->endpoint->local_address().port()};
}

// One controller session from `from` to `to`, approval path; its handle.
asio::awaitable<std::optional<session::ControllerHandle>> open_session(core::Core from, core::Core to) {
    // The dial needs the public key of the device it expects to reach, so it is asked for first.
    const auto target = (co_await to.announce_info()).public_key;
    auto connection = co_await net::dial(from->endpoint, address_of(to), target);
    if (!connection) co_return std::nullopt;
    const auto own = co_await from.announce_info();
    auto device = protocol::own_device_info(own.device_id, "Bench-Controller");
    auto [events, drained] = rt::channel<session::SessionEvent>(32);
    // The benchmarks have no use for session events, but the channel holds only 32, so this task
    // keeps emptying it. It ends when receive yields nothing more.
    rt::spawn(
        from->executor,
        [rx = std::move(drained)]() mutable -> asio::awaitable<void> {
            while (co_await rx.receive()) {
            }
        },
        "drain");
    // An empty password sends the request down the approval path, which the access handler set in
    // main answers.
    std::optional<std::string> no_password;
    auto opened = co_await session::open_controller_session(std::move(*connection), own.public_key, std::move(device),
                                                            std::move(no_password), std::move(events),
                                                            from->timings().session);
    // A failed dial and a refused session look the same to callers: no handle.
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
}

void bench_start(rt::Runtime& rt, std::shared_ptr<testsupport::FakeBackend> backend, int rounds) {
    std::vector<double> fresh, again;
    for (int i = 0; i < rounds; ++i) {
        // One store for both starts of a round: the first finds it empty and creates the key, the
        // second finds that key. A new store each round makes the first start fresh again.
        auto store = std::make_shared<identity::VolatileKeyStore>();
        for (auto* figures : {&fresh, &again}) {  // the second start finds the identity stored
            auto c = config_on("127.0.0.1", backend);
            c.key_store = store;
            // Taken after the config is built, so only the start itself is timed.
            const auto t0 = Clock::now();
            auto core = start_core(rt, std::move(c));
            figures->push_back(ms_since(t0));
            // The core is down before the next one starts, so two never run at once, and the
            // shutdown is outside the measured time.
            block(rt, core::shutdown(core));
        }
    }
    report("start -> Started, key created", fresh);
    report("start -> Started, identity stored", again);
}

// Core b is the controller and a the device being controlled. The sessions open one after another,
// and a failed one is reported and left out of the figures.
void bench_setup(rt::Runtime& rt, core::Core a, core::Core b, int rounds) {
    std::vector<double> setup;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        auto handle = block(rt, open_session(b, a));
        if (!handle) {
            std::fprintf(stderr, "session %d did not open\n", i);
            continue;
        }
        setup.push_back(ms_since(t0));
        // Only requests the stop and does not wait for it, so a session may still be winding down
        // while the next one is dialled.
        handle->stop.request();
    }
    report("incoming session: dial -> Active", setup);
}

void bench_idle_memory(rt::Runtime& rt, core::Core a, core::Core b, int sessions) {
    // Holding the handles keeps the sessions open until the second memory reading.
    std::vector<session::ControllerHandle> open;
    const long before = rss_kib();
    for (int i = 0; i < sessions; ++i) {
        auto handle = block(rt, open_session(b, a));
        if (handle) open.push_back(std::move(*handle));
    }
    // Gives work left over from the setups time to finish, so the reading is of idle sessions.
    std::this_thread::sleep_for(500ms);
    const long after = rss_kib();
    // Both cores live in this process, so the growth covers both ends: 5000 KiB more over 100
    // sessions prints 50.0 KiB each.
    std::printf("%-52s %8.1f KiB per session, both ends (%zu sessions, RSS +%ld KiB)\n",
                "idle session memory", static_cast<double>(after - before) / static_cast<double>(open.size()),
                open.size(), after - before);
    for (auto& h : open) h.stop.request();
    // Lets the stopped sessions end before the flood benchmark uses the same two cores.
    std::this_thread::sleep_for(1s);
}

void bench_flood(rt::Runtime& rt, std::shared_ptr<testsupport::FakeBackend> backend, core::Core a, core::Core b,
                 int silent) {
    // Flooders on three other loopback addresses; each connection completes
    // its handshake and then says nothing.
    std::vector<core::Core> flooders;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        flooders.push_back(start_core(rt, config_on(address, backend)));
    }
    const auto target = block(rt, a.announce_info()).public_key;
    std::vector<rt::TaskHandle<void>> dials;
    // Storing the connections keeps them open and silent. The dial tasks share this list and may
    // finish at the same time, hence the mutex.
    auto connections = std::make_shared<std::vector<net::PeerConnection>>();
    auto kept = std::make_shared<std::mutex>();
    const auto t_flood = Clock::now();
    for (int i = 0; i < silent; ++i) {
        // Takes the flooders in turn: dials 0, 1, 2 and 3 come from .2, .3, .4 and .2 again, so
        // 1000 dials split 334, 333 and 333.
        auto from = flooders[static_cast<std::size_t>(i) % flooders.size()];
        dials.push_back(rt::spawn(
            rt.executor(),
            [from, to = address_of(a), target, connections, kept]() -> asio::awaitable<void> {
                auto c = co_await net::dial(from->endpoint, to, target);
                if (c) {
                    std::lock_guard lock(*kept);
                    connections->push_back(std::move(*c));
                }
            },
            "silent"));
    }
    // A head start for the flood, so the owner's dial arrives in the middle of it.
    std::this_thread::sleep_for(50ms);
    const auto t0 = Clock::now();
    auto owner = block(rt, open_session(b, a));
    const double owner_ms = ms_since(t0);
    // After these joins no task touches connections any more, so the loop below reads it without
    // the lock. The owner's time was taken before, and flood_ms runs until the last dial has
    // ended.
    for (auto& d : dials) (void)block(rt, d.join());
    const double flood_ms = ms_since(t_flood);
    std::size_t busy = 0;
    for (const auto& c : *connections) {
        // A connection still open has no close reason and is not counted.
        if (auto why = c.connection->close_reason(); why && why->reason == "busy") ++busy;
    }
    std::printf("%-52s %8.2f ms (%s); %d silent dials over %.0f ms, %zu completed, %zu of those closed \"busy\"\n",
                "owner's session while silent connections arrive", owner_ms, owner ? "active" : "FAILED", silent,
                flood_ms, connections->size(), busy);
    if (owner) owner->stop.request();
    // The connections are dropped before the cores they were dialled from shut down.
    connections->clear();
    for (auto& f : flooders) block(rt, core::shutdown(f));
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the numbers are parsed, since this form takes a program path as its second
    // argument.
    if (argc > 1 && std::string(argv[1]) == "strangers") {
        spdlog::set_level(spdlog::level::err);
        return bench::run_strangers(argc > 2 ? argv[2] : KESTAVON_CORE_PEER);
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const int silent = argc > 2 ? std::atoi(argv[2]) : 1000;
    spdlog::set_level(spdlog::level::err);
    rt::Runtime rt({4, 2});
    auto backend = std::make_shared<testsupport::FakeBackend>();

    // Each round makes two starts, so the cap of 50 limits this part to 100 starts even with the
    // default 200 rounds.
    bench_start(rt, backend, std::min(rounds, 50));

    auto a = start_core(rt, config_on("127.0.0.1", backend));
    auto b = start_core(rt, config_on("127.0.0.1", backend));
    protocol::Permissions control;
    control.set_remote_control(true);
    // Set on a, the controlled side, before any session: it approves the requests open_session
    // makes without a password and grants remote control.
    block(rt, a.set_access_handler(std::make_shared<testsupport::AllowingAccessHandler>(control)));
    bench_setup(rt, a, b, rounds);
    bench_idle_memory(rt, a, b, 100);
    bench_flood(rt, backend, a, b, silent);
    block(rt, core::shutdown(a));
    block(rt, core::shutdown(b));
    return 0;
}

// A device (a core peer program with an access password, approving every
// controller) against strangers who hold what they can:
//   - one address: a staller dials every 50 ms and answers the device's
//     Retries (so its address counts as proven) but never finishes a
//     handshake; beside it, on the same address, a controller tries 6 times
//     to reach HelloAck within 5 s each;
//   - one relay: 4 strangers connect through the test relay and say nothing,
//     each again as soon as the device closes it; beside them 8 controllers
//     come through the same relay one after another and prove the password.
// Counts what got through. Prints figures; asserts nothing.

#include "core_service_strangers.h"

#include <asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench_helpers.h"
#include "identity/device_key.h"
#include "net/base/socket_addr_text.h"
#include "net/connect/relay_client.h"
#include "net/quic/endpoint.h"
#include "net/tls/tls_config.h"
#include "protocol/version.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "session/controller_session.h"
#include "support/net/line_peer.h"
#include "support/net/mdns_netns.h"
#include "support/net/quic_test_bed.h"
#include "support/net/rendezvous_server.h"
#include "support/net/udp_proxy.h"
#include "support/net/udp_relay.h"
#include "support/session/scripted_controller.h"

namespace kestavon::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LinePeer;

constexpr const char* kPassword = "bench-geheim";

struct Device {
    std::unique_ptr<LinePeer> peer;
    unsigned short port = 0;
};

Device start_device(const char* program, std::vector<std::string> extra) {
    std::vector<std::string> argv{program,   "--name",    "Werkstatt", "--password",
                                  kPassword, "--approve", "yes"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string why;
    auto child = testsupport::ChildProcess::spawn(argv, why);
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", program, why.c_str());
        return {};
    }
    auto peer = std::make_unique<LinePeer>(std::move(child));
    const auto started = peer->wait_for("started ", 20s);
    if (!started) {
        std::fprintf(stderr, "%s did not start\n", program);
        return {};
    }
    return {std::move(peer), static_cast<unsigned short>(std::stoi(LinePeer::word(*started, 2)))};
}

std::shared_ptr<const net::TlsConfig> tls_for(const identity::DeviceKey& key) {
    const std::string alpn(net::KESTAVON_ALPN);
    return net::client_tls_config(key, net::PeerPin::any_ed25519(),
                                  {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()})
        .value();
}

std::shared_ptr<net::DeviceEndpoint> endpoint_on(rt::Runtime& rt, const identity::DeviceKey& key,
                                                 const net::Timings& timings) {
    asio::ip::udp::socket socket(rt.io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    return net::make_endpoint(std::move(socket), key, timings).value();
}

// A real dialling endpoint behind a proxy that passes it only the device's
// Retry packets: it echoes each token and never hears the rest of its
// handshake. A new dial every 50 ms.
class Staller {
public:
    Staller(rt::Runtime& rt, asio::ip::udp::endpoint device)
        : proxy_(device, 0, 1, "127.0.0.1"), key_(identity::DeviceKey::generate()) {
        proxy_.set_filter([](bool from_dialler, std::span<const std::uint8_t> d) {
            return from_dialler || (!d.empty() && (d[0] & 0xf0) == 0xf0);
        });
        net::Timings t;
        t.handshake_timeout = 10s;
        client_ = endpoint_on(rt, key_, t);
        tls_ = tls_for(key_);
        thread_ = std::thread([this] {
            for (auto next = Clock::now(); !stop_; next += 50ms) {
                if (auto c = client_->connect(proxy_.address(), tls_, net::KESTAVON_SERVER_NAME)) {
                    dials_.push_back(std::move(*c));
                    if (dials_.size() > 256) dials_.erase(dials_.begin());
                    ++opened_;
                }
                std::this_thread::sleep_until(next + 50ms);
            }
        });
    }
    ~Staller() {
        stop_ = true;
        thread_.join();
        client_->close(0, "");
    }
    int opened() const { return opened_; }

private:
    testsupport::UdpProxy proxy_;
    identity::DeviceKey key_;
    std::shared_ptr<net::DeviceEndpoint> client_;
    std::shared_ptr<const net::TlsConfig> tls_;
    std::vector<std::shared_ptr<net::QuicConnection>> dials_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// One try of the controller: dial, open the control stream, Hello; whether
// HelloAck came.
asio::awaitable<bool> reaches_hello_ack(std::shared_ptr<net::DeviceEndpoint> from, identity::PublicKey own,
                                        asio::ip::udp::endpoint device,
                                        std::shared_ptr<const net::TlsConfig> tls) {
    auto conn = co_await testsupport::dial_with(from, device, tls);
    if (!conn) co_return false;
    auto connection = conn->connection;
    testsupport::ScriptedController controller(std::move(*conn), own);
    bool ack = false;
    try {
        co_await controller.open();
        auto answer = co_await controller.hello(protocol::own_version(),
                                                protocol::own_device_info(std::nullopt, "Laptop"));
        ack = answer.ok() && answer->has_hello_ack();
    } catch (const std::exception&) {
    }
    connection->close(0, "");
    co_return ack;
}

void staller_beside_controller(rt::Runtime& rt, const char* program) {
    auto device = start_device(program, {});
    if (!device.peer) return;
    const asio::ip::udp::endpoint at{asio::ip::make_address("127.0.0.1"), device.port};
    Staller staller(rt, at);
    // The staller has filled what it can before the first try.
    while (staller.opened() < 40) std::this_thread::sleep_for(10ms);
    const auto key = identity::DeviceKey::generate();
    auto controller = endpoint_on(rt, key, {});
    const auto tls = tls_for(key);
    int ok = 0;
    std::vector<double> took;
    for (int i = 0; i < 6; ++i) {
        // The staller dials on between the tries and takes back its places.
        if (i > 0) std::this_thread::sleep_for(1s);
        const auto t0 = Clock::now();
        auto reached =
            block(rt, rt::with_timeout(5s, reaches_hello_ack(controller, key.public_key(), at, tls)));
        if (reached.ok() && *reached) {
            ++ok;
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    std::string times;
    for (double ms : took) times += " " + std::to_string(static_cast<int>(ms));
    std::printf("%-52s %d of 6 within 5 s (ms:%s); staller dialled %d times\n",
                "controller beside a staller on its address", ok, times.c_str(), staller.opened());
    controller->close(0, "");
}

// The device at the test rendezvous server, and the offers that arrange
// connections to it through the test relay.
class RelayedArrangement {
public:
    RelayedArrangement(rt::Runtime& rt, const char* program) {
        testsupport::RendezvousServer::Config config;
        server_ = testsupport::RendezvousServer::start(rt.executor(), std::move(config)).value();
        relay_ = testsupport::UdpRelay::start(rt.executor(), {}).value();
        const auto server_key = server_->public_key();
        device_ =
            start_device(program, {"--server", net::socket_addr_text(server_->address()), "--server-key",
                                   rt::hex_lower(std::span<const std::uint8_t>(server_key))});
        if (!device_.peer) return;
        // The one device registered here, once it is announced.
        for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
            const auto ids = server_->registry().device_ids();
            if (ids.size() == 1 && server_->registry().presence_of(ids.front())) {
                id_ = ids.front();
                device_key_ = server_->received(testsupport::Exchange::Register).front().key;
                ready_ = true;
                return;
            }
        }
    }
    bool ready() const { return ready_; }

    // A connection from `key` through the relay, arranged by an offer pushed
    // to the device.
    asio::awaitable<rt::Result<net::PeerConnection, net::NetError>> connect(identity::DeviceKey key) {
        protocol::RendezvousMessage m;
        auto& o = *m.mutable_peer_offer();
        const auto pub = key.public_key();
        o.mutable_peer_key()->set_ed25519(std::string(pub.begin(), pub.end()));
        o.mutable_peer()->set_name("Über Relay");
        auto& token = *o.mutable_relay();
        token.set_relay_addr(net::socket_addr_text(relay_->address()));
        token.set_pair_id("paar-" + std::to_string(++pairs_));
        token.mutable_expires_at()->set_unix_millis(rt::unix_millis_now() + 60'000);
        server_->push(id_, m);
        co_return co_await net::connect_via_relay(std::move(key), token, device_key_, net::Timings{});
    }

private:
    std::shared_ptr<testsupport::RendezvousServer> server_;
    std::shared_ptr<testsupport::UdpRelay> relay_;
    Device device_;
    std::uint64_t id_ = 0;
    identity::PublicKey device_key_{};
    bool ready_ = false;
    std::atomic<int> pairs_{0};
};

// Connects through the relay, says nothing, and connects again as soon as
// the device closes the connection.
asio::awaitable<void> stall_through(RelayedArrangement& arrangement,
                                    std::shared_ptr<std::atomic<int>> holding,
                                    std::shared_ptr<std::atomic<int>> held) {
    const auto key = identity::DeviceKey::generate();
    for (;;) {
        auto conn = co_await arrangement.connect(key);
        if (!conn) continue;
        ++*holding;
        ++*held;
        (void)co_await conn->connection->closed();
        --*holding;
    }
}

asio::awaitable<bool> granted_through(RelayedArrangement& arrangement) {
    const auto key = identity::DeviceKey::generate();
    auto conn = co_await arrangement.connect(key);
    if (!conn) co_return false;
    auto [events, drained] = rt::channel<session::SessionEvent>(32);
    auto opened = co_await session::open_controller_session(
        std::move(*conn), key.public_key(), protocol::own_device_info(std::nullopt, "Laptop"),
        std::optional<std::string>(kPassword), std::move(events), session::Timings{});
    if (!opened) co_return false;
    opened->stop.request();
    co_return true;
}

void relayed_stallers_beside_controllers(rt::Runtime& rt, const char* program) {
    RelayedArrangement arrangement(rt, program);
    if (!arrangement.ready()) {
        std::printf("%-52s not measured: the device did not come online\n",
                    "relayed controllers beside stallers");
        return;
    }
    auto holding = std::make_shared<std::atomic<int>>(0);
    auto held = std::make_shared<std::atomic<int>>(0);
    std::vector<rt::TaskHandle<void>> stallers;
    for (int i = 0; i < 4; ++i)
        stallers.push_back(rt::spawn(
            rt.executor(),
            [&arrangement, holding, held] { return stall_through(arrangement, holding, held); }, "staller"));
    for (const auto until = Clock::now() + 20s; *holding < 4 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    int granted = 0;
    for (int i = 0; i < 8; ++i) {
        auto r = block(rt, rt::with_timeout(15s, granted_through(arrangement)));
        if (r.ok() && *r) ++granted;
    }
    std::printf("%-52s %d of 8 granted; stallers connected %d times, %d holding at the end\n",
                "relayed controllers beside 4 relayed stallers", granted, held->load(), holding->load());
    for (auto& s : stallers) s.abort();
    for (auto& s : stallers) (void)block(rt, s.join());
}

}  // namespace

int run_strangers(const char* core_peer_program) {
    rt::Runtime rt(rt::RuntimeOptions{4, 2});
    std::printf("device: %s\n", core_peer_program);
    staller_beside_controller(rt, core_peer_program);
    relayed_stallers_beside_controllers(rt, core_peer_program);
    return 0;
}

}  // namespace kestavon::bench

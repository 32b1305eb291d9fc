// Rate control on a real shaped path: the controlled device and the
// controller in two network namespaces joined by a veth pair, the path
// towards the controller limited by a token bucket (tc tbf). With a burst of
// loss made by an nftables rule that drops packets at random, the bitrate
// must fall below what the path carries during the burst and grow again
// after it. On a thin path with a deep buffer (as home routers have) that a
// stream twice its rate saturates, the pictures must not queue: their age at
// the controller stays bounded, and a Ping's Pong is not held behind them.
// Needs root; skipped with a message elsewhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "controlled_fixture.h"
#include "support/general/co_assert.h"
#include "support/net/mdns_netns.h"
#include "support/net/netns_socket.h"

namespace kestavon::session::testing {
namespace {

using Message = protocol::ControlMessage;

constexpr const char* kControlledAddr = "10.77.0.1";
constexpr const char* kControllerAddr = "10.77.0.2";
constexpr int kPathKbps = 8000;

struct Path {
    std::unique_ptr<testsupport::MdnsNetns> controlled, controller;
};

// The two namespaces, joined, with the controlled side's sending limited to
// `kbps` with a buffer of `buffer`.
std::optional<Path> make_path(std::string& why_not, int kbps = kPathKbps, const char* buffer = "30ms") {
    Path p;
    p.controlled = testsupport::MdnsNetns::create(why_not);
    if (!p.controlled) return std::nullopt;
    p.controller = testsupport::MdnsNetns::create(why_not);
    if (!p.controller) return std::nullopt;
    if (!testsupport::link_netns(*p.controlled, std::string(kControlledAddr) + "/24", *p.controller,
                                 std::string(kControllerAddr) + "/24", why_not))
        return std::nullopt;
    auto shaped = p.controlled->run({"tc", "qdisc", "add", "dev", "kv0", "root", "tbf", "rate",
                                     std::to_string(kbps) + "kbit", "burst", "32kb", "latency", buffer},
                                    5s);
    if (!shaped) {
        why_not = "tc tbf not available";
        return std::nullopt;
    }
    auto table = p.controller->run({"nft", "add", "table", "inet", "kvloss"}, 5s);
    auto chain = p.controller->run({"nft", "add", "chain", "inet", "kvloss", "in",
                                    "{ type filter hook input priority 0; policy accept; }"},
                                   5s);
    if (!table || !chain) {
        why_not = "nftables not available";
        return std::nullopt;
    }
    return p;
}

std::shared_ptr<net::DeviceEndpoint> endpoint_in(const testsupport::MdnsNetns& ns, const char* addr,
                                                 const asio::any_io_executor& ex, const identity::DeviceKey& key) {
    auto socket = testsupport::udp_socket_in(ns.name(), ex, {asio::ip::make_address(addr), 0});
    auto ep = net::make_endpoint(std::move(socket), key, net::Timings{});
    if (!ep.ok()) throw std::runtime_error(ep.error().message());
    return std::move(ep).value();
}

// A session across `path`, granted by the owner: the controlled device runs
// it with `context`, the scripted controller is past its approval. Dropping
// `calls` disconnects, as the owner would.
struct GrantedSession {
    std::shared_ptr<net::DeviceEndpoint> controlled_ep, controller_ep;
    std::unique_ptr<testsupport::ScriptedController> controller;
    std::optional<rt::Sender<CallSignal>> calls;
    std::optional<rt::Receiver<SessionEvent>> events;
    std::optional<rt::TaskHandle<rt::Result<void, SessionError>>> session;
};

asio::awaitable<std::optional<GrantedSession>> open_granted(const Path& path, SessionContext context) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    const auto controller_key = identity::DeviceKey::generate();
    const auto controlled_key = identity::DeviceKey::generate();
    GrantedSession g;
    g.controlled_ep = endpoint_in(*path.controlled, kControlledAddr, ex, controlled_key);
    g.controller_ep = endpoint_in(*path.controller, kControllerAddr, ex, controller_key);
    auto dialled =
        co_await net::dial(g.controller_ep, g.controlled_ep->local_address(), controlled_key.public_key());
    auto accepted = co_await net::accept_connection(g.controlled_ep);
    if (!dialled.ok() || !accepted || !accepted->ok()) {
        ADD_FAILURE() << "no connection across the path";
        co_return std::nullopt;
    }
    auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
    auto [calls_tx, calls_rx] = rt::channel<CallSignal>(32);
    context.own_key = controlled_key.public_key();
    auto body = [connection = std::move(*accepted).value(), context = std::move(context),
                 events = std::move(events_tx), calls = std::move(calls_rx)]() mutable {
        return run_controlled_session(connection, std::move(context), events, std::move(calls));
    };
    g.session.emplace(rt::spawn(ex, std::move(body), "controlled session"));
    g.calls.emplace(std::move(calls_tx));
    g.events.emplace(std::move(events_rx));
    g.controller =
        std::make_unique<testsupport::ScriptedController>(dialled.value(), controller_key.public_key());
    (void)co_await g.controller->greet(std::nullopt);
    (void)co_await g.controller->send(testsupport::approval_request());
    auto granted = co_await g.controller->receive(5s);
    if (!granted.ok() || !granted->has_auth_result() || !granted->auth_result().has_granted()) {
        ADD_FAILURE() << "the session was not granted";
        co_return std::nullopt;
    }
    co_return g;
}

TEST_F(ControlledSessionTest, BitrateFallsBelowThePathDuringALossBurstAndGrowsBackAfterIt) {
    if (!testsupport::running_as_root()) GTEST_SKIP() << "needs root for network namespaces, tc and nftables";
    std::string why_not;
    auto path = make_path(why_not);
    if (!path) GTEST_SKIP() << "shaped path not available here: " << why_not;

    testsupport::FakeBackendConfig config;
    // 30 pictures a second, each sized for 25 a second: 7200 kbit/s at the
    // 6000 cap, within the path. The rise after the burst is bounded by what
    // the link delivered, so the source offers a fifth more than the rate:
    // a sender that a loaded machine slows (60 pictures a second under the
    // sanitizers were not kept) still delivers what the rise needs.
    config.frame_interval = 33ms;
    config.sized_for_fps = 25;
    use_backend(std::move(config));
    context_.timings.rate_step = 100ms;
    context_.timings.rate_stable = 300ms;
    context_.timings.stats_interval = 100ms;
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));

    run([&]() -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto granted = co_await open_granted(*path, context_);
        CO_ASSERT_TRUE(granted.has_value());
        auto& controller = *granted->controller;
        auto& controlled_ep = granted->controlled_ep;
        auto& calls_tx = granted->calls;
        auto& session = *granted->session;

        // The pictures are read by a task of their own, as a controller does.
        std::atomic<bool> reading{true};
        auto reader = [&]() -> asio::awaitable<void> {
            while (reading) (void)co_await controller.next_frame(500ms);
        };
        auto frames = rt::spawn(ex, reader, "frames");

        // The reported bitrate over a phase of `length`.
        auto observe = [&](std::chrono::milliseconds length) -> asio::awaitable<std::vector<std::uint32_t>> {
            std::vector<std::uint32_t> seen;
            const auto end = std::chrono::steady_clock::now() + length;
            while (std::chrono::steady_clock::now() < end) {
                auto stats = co_await controller.receive_kind(Message::kStats, 1s);
                if (stats.ok()) seen.push_back(stats->stats().bitrate_kbps());
            }
            co_return seen;
        };

        const std::vector<std::uint32_t> before = co_await observe(1500ms);
        CO_ASSERT_FALSE(before.empty());
        const std::string port = std::to_string(controlled_ep->local_address().port());
        auto dropped = path->controller->run({"nft", "add", "rule", "inet", "kvloss", "in", "udp", "sport", port,
                                              "numgen", "random", "mod", "100", "<", "25", "drop"},
                                             5s);
        CO_ASSERT_TRUE(dropped.has_value());
        const std::vector<std::uint32_t> burst = co_await observe(2s);
        (void)path->controller->run({"nft", "flush", "chain", "inet", "kvloss", "in"}, 5s);
        const std::vector<std::uint32_t> after = co_await observe(4s);

        reading = false;
        calls_tx.reset();  // the owner disconnects
        (void)co_await frames.join();

        // Losses are seen as the transport declares them, a moment after
        // they happened: the lowest point may come just after the burst.
        std::vector<std::uint32_t> burst_and_after = burst;
        burst_and_after.insert(burst_and_after.end(), after.begin(), after.end());
        std::string seen = "before:";
        for (auto k : before) seen += " " + std::to_string(k);
        seen += " | burst:";
        for (auto k : burst) seen += " " + std::to_string(k);
        seen += " | after:";
        for (auto k : after) seen += " " + std::to_string(k);
        CO_ASSERT_FALSE(burst_and_after.empty());
        const auto lowest = std::min_element(burst_and_after.begin(), burst_and_after.end());
        const auto highest_later = *std::max_element(lowest, burst_and_after.end());
        EXPECT_LT(*lowest, kPathKbps / 2) << seen;
        EXPECT_LT(static_cast<std::size_t>(lowest - burst_and_after.begin()), burst.size() + after.size() / 2) << seen;
        EXPECT_GT(highest_later, *lowest + *lowest / 5) << seen;
        (void)co_await rt::with_timeout(3s, session.join());
    });
}

TEST_F(ControlledSessionTest, FrameAgeStaysBoundedWhileAThinDeepBufferedPathIsSaturated) {
    if (!testsupport::running_as_root()) GTEST_SKIP() << "needs root for network namespaces, tc and nftables";
    constexpr int kThinKbps = 2000;
    std::string why_not;
    auto path = make_path(why_not, kThinKbps, "400ms");
    if (!path) GTEST_SKIP() << "shaped path not available here: " << why_not;

    testsupport::FakeBackendConfig config;
    config.frame_interval = 16ms;
    config.sized_for_fps = 30;  // at the start rate 25 KB a picture every 16 ms: six times the path
    use_backend(std::move(config));
    context_.timings.rate_step = 100ms;
    context_.timings.rate_stable = 300ms;
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));

    run([&]() -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        auto granted = co_await open_granted(*path, context_);
        CO_ASSERT_TRUE(granted.has_value());
        auto& controller = *granted->controller;
        auto& calls_tx = granted->calls;
        auto& session = *granted->session;

        // Ages (arrival minus captured_at, one clock) of the pictures that
        // arrive after the first seconds of saturation.
        auto unix_ms = [] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
        std::atomic<bool> reading{true};
        std::atomic<bool> counting{false};
        std::vector<std::int64_t> ages;
        auto reader = [&]() -> asio::awaitable<void> {
            while (reading) {
                auto f = co_await controller.next_frame(500ms);
                if (f && counting) ages.push_back(unix_ms() - static_cast<std::int64_t>(f->captured_at_ms));
            }
        };
        auto frames = rt::spawn(ex, reader, "frames");

        // The path is real (namespaces, tc): saturating its 400 ms buffer
        // takes real seconds, and nothing says when it is full.
        co_await rt::sleep_for(2500ms);
        counting = true;
        // A Ping while the path is saturated: its Pong comes within the
        // path's buffer and some slack, not behind seconds of pictures.
        const auto ping_at = std::chrono::steady_clock::now();
        (void)co_await controller.send(testsupport::ping(1, std::nullopt));
        auto pong = co_await controller.receive_kind(Message::kPong, 5s);
        const auto pong_after = std::chrono::steady_clock::now() - ping_at;
        // The ages are measured over real seconds of the saturated path.
        co_await rt::sleep_for(2500ms);
        reading = false;
        (void)co_await frames.join();
        calls_tx.reset();  // the owner disconnects
        (void)co_await rt::with_timeout(3s, session.join());

        CO_ASSERT_TRUE(pong.ok());
        EXPECT_LT(pong_after, 1500ms);
        // Pictures kept coming: the link is used, not starved.
        CO_ASSERT_TRUE(ages.size() > 10u);
        std::sort(ages.begin(), ages.end());
        const std::int64_t median = ages[ages.size() / 2];
        const std::int64_t highest = ages.back();
        // The buffer alone holds 400 ms; queued in our own side (the stream
        // offers six times the path at the start) the ages grow by seconds
        // within the first second already. Generous for a loaded machine.
        EXPECT_LT(median, 1500) << "highest " << highest;
        EXPECT_LT(highest, 3000) << "median " << median;
    });
}

}  // namespace
}  // namespace kestavon::session::testing

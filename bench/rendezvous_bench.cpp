// The rendezvous, punch and relay paths on loopback against the test servers:
// one rendezvous exchange on the cached connection, one relay binding, one
// punch race to a live peer, and bulk throughput through the relay beside the
// same over a direct connection. Prints figures; asserts nothing.
//
// Usage: rendezvous_bench [rounds, default 200]

#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "identity/crypto_start.h"
#include "net/base/socket_addr_text.h"
#include "net/connect/punch.h"
#include "net/connect/relay_client.h"
#include "net/connect/rendezvous_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "support/net/rendezvous_server.h"
#include "support/net/udp_relay.h"

#include "bench_helpers.h"

namespace {

using namespace kestavon;
using bench::block;
using Clock = std::chrono::steady_clock;
using udp = asio::ip::udp;

// Binds to a port the kernel picks on loopback; the runtime's context drives the socket.
std::shared_ptr<net::DeviceEndpoint> endpoint(rt::Runtime& rt, const identity::DeviceKey& key) {
    udp::socket s(rt.io_context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = net::make_endpoint(std::move(s), key, net::Timings{});
    if (!ep) throw std::runtime_error(ep.error().message());
    return std::move(*ep);
}

// Sorts its own copy, so the caller can go on using the vector. The index is q times (n - 1),
// rounded down: with 200 values p50 reads index 99, p90 index 179 and p99 index 197.
void report(const char* what, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    std::printf("%-44s p50 %8.1f us   p90 %8.1f us   p99 %8.1f us   (n=%zu)\n", what, at(0.5), at(0.9),
                at(0.99), us.size());
}

double micros_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

// Sends `total` bytes on one unidirectional stream from `out` to `in`.
asio::awaitable<double> bulk(net::PeerConnection out, net::PeerConnection in, std::size_t total) {
    auto ex = co_await asio::this_coro::executor;
    // The reader starts before the stream is opened and runs beside the writer, so received data
    // is taken up while more is being sent. It holds its own copy of the connection handle.
    auto reader = rt::spawn(
        ex,
        [conn = in.connection]() -> asio::awaitable<std::size_t> {
            auto s = co_await net::accept_uni_stream(conn);
            if (!s) co_return 0;
            std::vector<std::uint8_t> buf(64 * 1024);
            std::size_t got = 0;
            for (;;) {
                auto n = co_await (*s)->read_some(buf);
                // An error and the end of the stream both end the count; the comparison with total
                // at the end tells a full transfer from a broken one.
                if (!n || *n == 0) co_return got;
                got += *n;
            }
        },
        "reader");
    const auto started = Clock::now();
    auto s = co_await net::open_uni_stream(out.connection);
    if (!s) co_return 0.0;
    const rt::SharedBytes chunk(std::vector<std::uint8_t>(256 * 1024, 0x5a));
    // 64 MiB in chunks of 256 KiB make 256 writes. All of them use the same buffer.
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        if (!co_await (*s)->write_all(chunk)) co_return 0.0;
    }
    (void)(*s)->finish();
    auto got = co_await reader.join();
    // Measured after the reader has joined, so the time runs until the last byte was read.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // 0.0 stands for a failed or short transfer. Otherwise 67,108,864 bytes in half a second give
    // 134.2 MB/s.
    co_return (got && *got >= total) ? static_cast<double>(total) / seconds / 1e6 : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    const auto server_key = identity::DeviceKey::generate();
    // The relay comes first, because its address goes into the rendezvous server's configuration.
    auto relay = testsupport::UdpRelay::start(runtime.executor(), {});
    if (!relay) return 1;
    testsupport::RendezvousServer::Config config;
    config.key = server_key;
    config.options.relay_addr = net::socket_addr_text((*relay)->address());
    auto server = testsupport::RendezvousServer::start(runtime.executor(), config);
    if (!server) return 1;

    const auto a_key = identity::DeviceKey::generate();
    const auto b_key = identity::DeviceKey::generate();
    auto a = endpoint(runtime, a_key);
    auto b = endpoint(runtime, b_key);
    // The client works over endpoint a, the same one that later runs the punch race and the direct
    // dial.
    auto client = std::make_shared<net::RendezvousClient>((*server)->address(), a, server_key.public_key(),
                                                          net::Timings{});

    // Exchanges on the cached connection (the first one dials).
    (void)block(runtime, client->request_connection(123456782));
    std::vector<double> us;
    // The exchange before this loop has already dialled, so the samples hold no handshake.
    for (int i = 0; i < rounds; ++i) {
        const auto t = Clock::now();
        (void)block(runtime, client->request_connection(123456782));
        us.push_back(micros_since(t));
    }
    report("rendezvous exchange (open connection)", us);

    protocol::RelayToken token;
    token.set_relay_addr(net::socket_addr_text((*relay)->address()));
    // Half of the unsigned range lies far in the future and still fits a signed 64-bit number.
    token.mutable_expires_at()->set_unix_millis(UINT64_MAX / 2);
    us.clear();
    for (int i = 0; i < rounds; ++i) {
        // A new pair id each round, so that no binding meets the pair left by an earlier one.
        token.set_pair_id("pair-" + std::to_string(i));
        const auto t = Clock::now();
        auto bound = block(runtime, net::relay_bind(a_key, token, net::RELAY_ROLE_INITIATOR, net::Timings{}));
        // The time is taken before the result is checked, and the binding is released at the end
        // of the round, outside the timed span.
        us.push_back(micros_since(t));
        if (!bound) return 1;
    }
    report("relay binding (socket, exchange, endpoint)", us);

    // Races to a live peer; its accept loop keeps the connections until the
    // dialler closes them (closing at once could beat the dialler's own end of
    // the handshake).
    auto accepting = rt::spawn(
        runtime.executor(),
        [b]() -> asio::awaitable<void> {
            std::vector<net::PeerConnection> kept;
            // Runs until an accept fails or the task is aborted. An accept that succeeds but
            // yields no connection is passed over.
            while (auto in = co_await net::accept_connection(b)) {
                // Drops the connections that have closed since the last accept, so the list does
                // not grow with the number of races.
                std::erase_if(kept, [](const auto& c) { return c.connection->close_reason().has_value(); });
                if (*in) kept.push_back(std::move(**in));
            }
        },
        "accept");
    const udp::endpoint b_addr(asio::ip::make_address("127.0.0.1"), b->local_address().port());
    us.clear();
    // A quarter of the rounds, plus one so that a small argument still gives a sample: 200 rounds
    // make 51 races, 3 rounds make one.
    for (int i = 0; i < rounds / 4 + 1; ++i) {
        const auto t = Clock::now();
        auto won =
            block(runtime, net::race_candidates({b_addr}, std::chrono::seconds(3), a, b_key.public_key()));
        us.push_back(micros_since(t));
        if (!won) {
            std::printf("race %d found no connection\n", i);
            return 1;
        }
    }
    report("punch race, one live candidate", us);
    // The loop must end before the bulk part, which accepts on b itself; otherwise the two would
    // compete for the incoming connection.
    accepting.abort();

    // Bulk: direct, then through the relay.
    constexpr std::size_t kBulk = 64u << 20;
    auto direct = block(runtime, [&]() -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        // The accept runs as a task of its own, so that it is pending while this coroutine dials;
        // the join then collects the other end.
        auto in = rt::spawn(
            ex, [b] { return net::accept_connection(b); }, "accept");
        auto out = co_await net::dial(a, b_addr, b_key.public_key());
        auto got = co_await in.join();
        // The accepted side has three layers to check: the joined task, the accept call and the
        // connection it may lack. The relay's accept below has only two.
        if (!out || !got || !*got || !**got) co_return 0.0;
        co_return co_await bulk(*out, ***got, kBulk);
    }());
    // Both ends use this one token by reference, so they name the same pair. It must stay
    // unchanged until the block below returns.
    token.set_pair_id("bulk");
    auto relayed = block(runtime, [&]() -> asio::awaitable<double> {
        auto ex = co_await asio::this_coro::executor;
        auto in = rt::spawn(
            ex,
            [&] {
                return net::relay_accept(b_key, token, a_key.public_key(), std::chrono::seconds(5),
                                         net::Timings{});
            },
            "relay accept");
        // Each end is given the other's public key: a dials for b's key while b accepts for a's.
        auto out = co_await net::connect_via_relay(a_key, token, b_key.public_key(), net::Timings{});
        auto got = co_await in.join();
        if (!out || !got || !*got) co_return 0.0;
        co_return co_await bulk(*out, **got, kBulk);
    }());
    std::printf("%-44s direct %6.1f MB/s   through the relay %6.1f MB/s\n", "64 MB on one stream", direct,
                relayed);
    // Both servers are shut down by hand while the runtime they were started on still exists.
    server->reset();
    (*relay)->stop();
    return 0;
}

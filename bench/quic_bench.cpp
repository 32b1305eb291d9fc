// QUIC on loopback between two endpoints, each driven by a thread of its own:
// bulk throughput on one stream, 60 frames/s of 100 KB on one-frame streams
// with per-frame latency and CPU, handshakes, and memory across 20,000
// streams. Prints figures; asserts nothing.
//
// Usage: quic_bench [video seconds, default 30] [parts: bulk,handshakes,memory,video]
// (only the parts named; all by default, so that a profile or a count of
// system calls can cover one of them alone)

#include <malloc.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "identity/crypto_start.h"
#include "identity/device_key.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "support/general/boxed.h"
#include "support/general/thread_cpu.h"

namespace {

using namespace kestavon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One endpoint on an io_context with one thread.
struct Side {
    // Members are built in the order of their declaration, so io exists before the work guard asks
    // for its executor. The guard keeps io.run() from returning while there is nothing to do yet.
    Side() : key(identity::DeviceKey::generate()), work(io.get_executor()) {
        thread = std::thread([this] { io.run(); });
        // Port 0 lets the kernel pick a free port; addr_of reads the chosen one back from the
        // endpoint.
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto ep = net::make_endpoint(std::move(socket), key, net::Timings{});
        if (!ep) throw std::runtime_error(ep.error().message());
        endpoint = std::move(*ep);
    }
    ~Side() {
        // The endpoint goes first, while the thread still runs the context. Then the guard is
        // dropped and the context stopped, so that run() returns even with work pending. The join
        // must come before the members are destroyed: the thread uses io, and destroying a
        // joinable thread ends the program.
        endpoint.reset();
        work.reset();
        io.stop();
        thread.join();
    }
    // A running total for the side's one thread, which runs all work on its io_context. Callers
    // subtract a reading taken earlier.
    double cpu_seconds() { return testsupport::thread_cpu_seconds(thread); }
    template <class T>
    std::future<std::optional<T>> spawn(asio::awaitable<T> task) {
        // Runs the task on this side's thread and hands its result over through a future. Call
        // get() from another thread: the side's own thread would block itself and never finish the
        // task.
        return asio::co_spawn(io, testsupport::boxed(std::move(task)), asio::use_future);
    }
    identity::DeviceKey key;
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
    std::shared_ptr<net::DeviceEndpoint> endpoint;
};

asio::ip::udp::endpoint addr_of(const Side& s) {
    return {asio::ip::make_address("127.0.0.1"), s.endpoint->local_address().port()};
}

struct Connected {
    net::PeerConnection out, in;
};

// The accept is started before the dial, and each runs on its own side's thread while the caller
// blocks on both.
Connected connect(Side& client, Side& server) {
    auto accepted = server.spawn(net::accept_connection(server.endpoint));
    auto dialled = client.spawn(net::dial(client.endpoint, addr_of(server), server.key.public_key()));
    auto d = dialled.get();
    auto a = accepted.get();
    // The checks peel off one layer at a time: what the future carries, then the result of the
    // call. An accept has one more level that can be empty, hence three stars for it and two for
    // the dial.
    if (!d || !*d || !a || !*a || !**a) throw std::runtime_error("connect failed");
    return {std::move(**d), std::move(***a)};
}

// Works on a copy, so the caller's order is kept. The index is p times the count, rounded down and
// capped: of 1,800 values, 0.99 reads index 1782 and 1.0 reads 1799, the maximum. An empty vector
// gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Reads to the end of the stream or to the first error and returns the bytes received so far in
// either case. The caller must keep the stream alive until this finishes, since it is held by
// reference.
asio::awaitable<std::uint64_t> drain(net::RecvStream& s) {
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n || *n == 0) co_return total;
        total += *n;
    }
}

void bulk(Side& client, Side& server) {
    auto c = connect(client, server);
    // 400 MiB in chunks of 1 MiB, so 400 writes. The result is printed in units of 10^6 bytes, so
    // a full run shows 419 MB.
    constexpr std::size_t kTotal = 400u << 20;
    constexpr std::size_t kChunk = 1u << 20;
    const rt::SharedBytes chunk(std::vector<std::uint8_t>(kChunk, 0xab));
    // Coroutine lambdas live in named variables: their captures must outlive the task.
    auto receive = [&]() -> asio::awaitable<std::uint64_t> {
        auto s = co_await net::accept_uni_stream(c.in.connection);
        co_return co_await drain(**s);
    };
    auto receiver = server.spawn(receive());
    // Read after the connection stands, so the handshake is in neither the CPU nor the time
    // figure.
    const double cpu_c0 = client.cpu_seconds(), cpu_s0 = server.cpu_seconds();
    const auto start = Clock::now();
    // This lambda is a temporary, but get() ends the same full expression, so the lambda and its
    // captures last until the task is done. Splitting the statement would leave the coroutine with
    // dangling captures.
    client
        .spawn([&]() -> asio::awaitable<bool> {
            auto s = co_await net::open_uni_stream(c.out.connection);
            for (std::size_t sent = 0; sent < kTotal; sent += kChunk) co_await (*s)->write_all(chunk);
            (void)(*s)->finish();
            co_return true;
        }())
        .get();
    // The clock stops once the receiver has read the stream to its end, not when the sender has
    // handed over its last chunk.
    const auto got = *receiver.get();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "bulk, one stream: %.0f MB in %.2f s = %.1f MB/s; CPU sender %.0f %%, receiver %.0f %% of a core\n",
        static_cast<double>(got) / 1e6, secs, static_cast<double>(got) / 1e6 / secs,
        100 * (client.cpu_seconds() - cpu_c0) / secs, 100 * (server.cpu_seconds() - cpu_s0) / secs);
}

void video(Side& client, Side& server, double seconds) {
    auto c = connect(client, server);
    constexpr std::size_t kFrame = 100'000;
    const int frames = static_cast<int>(seconds * 60);
    std::vector<double> latency_ms;
    // Guards latency_ms, which the stream tasks fill. These tasks are detached and have no future,
    // so done tells the main thread when all have finished.
    std::mutex mu;
    std::atomic<int> done{0};
    // One task per incoming stream, as the video receiver runs them.
    auto per_stream = [&](std::unique_ptr<net::QuicRecvStream> rs) -> asio::awaitable<void> {
        // The 16 spare bytes leave room after a full frame, so the read that meets the end of the
        // stream is not given an empty buffer.
        std::vector<std::uint8_t> buf(kFrame + 16);
        std::size_t have = 0;
        for (;;) {
            auto n = co_await rs->read_some(std::span(buf).subspan(have));
            if (!n || *n == 0) break;
            have += *n;
        }
        // The sender puts its steady clock reading into the first 8 bytes. Both sides are in one
        // process and share that clock, so the difference is the latency of the whole frame, up to
        // the end of its stream.
        std::int64_t sent_ns = 0;
        std::memcpy(&sent_ns, buf.data(), sizeof(sent_ns));
        const double ms = static_cast<double>(Clock::now().time_since_epoch().count() - sent_ns) / 1e6;
        // The value is stored before done goes up, so once done reaches the number of frames the
        // vector is complete and main can read it without the lock.
        std::lock_guard lk(mu);
        latency_ms.push_back(ms);
        ++done;
    };
    auto receive = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < frames; ++i) {
            auto s = co_await net::accept_uni_stream(c.in.connection);
            if (!s) co_return false;
            // Each stream is read in a task of its own, so a slow frame does not hold up accepting
            // the next. The task owns its stream through the unique_ptr.
            asio::co_spawn(co_await asio::this_coro::executor, per_stream(std::move(*s)), asio::detached);
        }
        co_return true;
    };
    auto receiver = server.spawn(receive());
    const double cpu_c0 = client.cpu_seconds(), cpu_s0 = server.cpu_seconds();
    const auto start = Clock::now();
    client
        .spawn([&]() -> asio::awaitable<bool> {
            asio::steady_timer tick(co_await asio::this_coro::executor);
            auto next = Clock::now();
            for (int i = 0; i < frames; ++i) {
                // Deadlines build on each other, so the time spent sending does not add to the
                // interval. A frame that overruns is followed by the next at once until the
                // schedule is met again.
                next += std::chrono::microseconds(16'667);
                std::vector<std::uint8_t> frame(kFrame, static_cast<std::uint8_t>(i));
                // Stamped before the stream is opened, so opening it and waiting to write count
                // towards the latency.
                const std::int64_t now_ns = Clock::now().time_since_epoch().count();
                std::memcpy(frame.data(), &now_ns, sizeof(now_ns));
                auto s = co_await net::open_uni_stream(c.out.connection);
                co_await (*s)->write_all(rt::SharedBytes(std::move(frame)));
                (void)(*s)->finish();
                tick.expires_at(next);
                co_await tick.async_wait(asio::use_awaitable);
            }
            co_return true;
        }())
        .get();
    // The future only says that every stream was accepted; the loop after it waits for the frames
    // still being read.
    receiver.get();
    while (done < frames) std::this_thread::sleep_for(1ms);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const auto r = c.out.connection->readings();
    std::printf(
        "video, 60 x 100 KB/s for %.0f s (%d frames): latency median %.2f ms, p99 %.2f ms, max %.2f ms; "
        "CPU sender %.1f %%, receiver %.1f %% of a core; %llu packets sent, %llu lost\n",
        seconds, frames, percentile(latency_ms, 0.5), percentile(latency_ms, 0.99),
        percentile(latency_ms, 1.0), 100 * (client.cpu_seconds() - cpu_c0) / secs,
        100 * (server.cpu_seconds() - cpu_s0) / secs, static_cast<unsigned long long>(r.packets_sent),
        static_cast<unsigned long long>(r.packets_lost));
}

void handshakes(Side& client, Side& server) {
    constexpr int kDials = 1000;
    auto accept_all = [&]() -> asio::awaitable<int> {
        int n = 0;
        while (n < kDials) {
            auto a = co_await net::accept_connection(server.endpoint);
            if (!a) break;
            ++n;
        }
        co_return n;
    };
    // Started before the first dial, so an accept is already under way.
    auto acceptor = server.spawn(accept_all());
    std::vector<double> ms;
    const double cpu_c0 = client.cpu_seconds(), cpu_s0 = server.cpu_seconds();
    const auto start = Clock::now();
    client
        .spawn([&]() -> asio::awaitable<bool> {
            for (int i = 0; i < kDials; ++i) {
                const auto t0 = Clock::now();
                auto d = co_await net::dial(client.endpoint, addr_of(server), server.key.public_key());
                ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                // Closes each connection before the next dial, outside the timed span, so that
                // they do not pile up.
                if (d) net::close_connection(d->connection, "bench");
            }
            co_return true;
        }())
        .get();
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    acceptor.get();
    // CPU seconds times 1000 over the number of dials: 0.5 s for 1,000 dials is 0.5 ms each.
    std::printf(
        "handshakes: %d sequential dials, %.0f per second; latency median %.2f ms, p99 %.2f ms; "
        "CPU per handshake dialler %.2f ms, acceptor %.2f ms\n",
        kDials, kDials / secs, percentile(ms, 0.5), percentile(ms, 0.99),
        1000 * (client.cpu_seconds() - cpu_c0) / kDials, 1000 * (server.cpu_seconds() - cpu_s0) / kDials);
}

// strtol skips the blanks after the six characters of the label and stops at the unit. Gives 0 if
// the line is not there.
long rss_kb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Bytes in blocks handed out by malloc, without the free memory it holds back, so growth here
// points to objects still alive.
std::size_t heap_bytes() {
    return mallinfo2().uordblks;
}

void memory(Side& client, Side& server) {
    auto c = connect(client, server);
    // Opens, fills and ends the streams one by one, while the other side reads each to its end
    // before accepting the next. Both tasks have finished when it returns.
    auto run_streams = [&](int count) {
        auto receive = [&, count]() -> asio::awaitable<bool> {
            for (int i = 0; i < count; ++i) {
                auto s = co_await net::accept_uni_stream(c.in.connection);
                if (!s) co_return false;
                co_await drain(**s);
            }
            co_return true;
        };
        auto receiver = server.spawn(receive());
        client
            .spawn([&, count]() -> asio::awaitable<bool> {
                const rt::SharedBytes frame(std::vector<std::uint8_t>(2000, 1));
                for (int i = 0; i < count; ++i) {
                    auto s = co_await net::open_uni_stream(c.out.connection);
                    co_await (*s)->write_all(frame);
                    (void)(*s)->finish();
                }
                co_return true;
            }())
            .get();
        receiver.get();
        std::this_thread::sleep_for(200ms);  // let the last acknowledgements arrive
    };
    run_streams(2000);  // warm up allocator and windows
    // Gives free pages back to the system before each reading, so that RSS is compared on equal
    // terms.
    malloc_trim(0);
    const long rss0 = rss_kb();
    const std::size_t heap0 = heap_bytes();
    run_streams(20000);
    malloc_trim(0);
    const long rss1 = rss_kb();
    const std::size_t heap1 = heap_bytes();
    // Asked through spawn, so each connection is queried on the thread that drives it.
    const std::size_t kept_in = server.spawn(c.in.connection->kept_streams()).get().value_or(0);
    const std::size_t kept_out = client.spawn(c.out.connection->kept_streams()).get().value_or(0);
    // The heap sizes are unsigned, so they are converted before subtracting; a heap that shrank
    // then shows as a negative figure. Growth of 2,000,000 bytes over 20,000 streams prints as
    // +100.0.
    std::printf(
        "memory, 20000 one-frame streams on one connection: RSS %ld -> %ld KB, heap in use %zu -> %zu KB "
        "(%+.1f bytes per stream); stream states kept: %zu sending, %zu receiving\n",
        rss0, rss1, heap0 / 1024, heap1 / 1024,
        (static_cast<double>(heap1) - static_cast<double>(heap0)) / 20000.0, kept_out, kept_in);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before the two sides, whose constructors generate keys.
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    const double video_seconds = argc > 1 ? std::atof(argv[1]) : 30.0;
    const std::string parts = argc > 2 ? argv[2] : "bulk,handshakes,memory,video";
    // A plain substring search: the order of the names in the argument does not matter, as the
    // parts run in the order below.
    const auto wanted = [&parts](const char* part) { return parts.find(part) != std::string::npos; };
    // Shared by all parts, but each part makes connections of its own.
    Side client, server;
    if (wanted("bulk")) bulk(client, server);
    if (wanted("handshakes")) handshakes(client, server);
    if (wanted("memory")) memory(client, server);
    if (wanted("video")) video(client, server, video_seconds);
    return 0;
}

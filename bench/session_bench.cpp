// Controller sessions on loopback, each end on an io_context with one thread
// of its own: the opening from the first dial to Active (approval and
// password paths), and video reception of 60 frames/s of 100 KB through the
// session's frame channel to a consumer that keeps up, with the controller's
// CPU per frame and the frames lost. The controlled end is the scripted
// peer of the tests. Prints figures; asserts nothing.
//
// Usage: session_bench [openings per path, default 200] [video seconds, default 10]
//        session_bench unfinished [bytes sent per stream] [hold seconds]: a peer holding
//        100 unfinished frame streams, the process's memory and a later frame
//        session_bench delayed [rtt ms] [frames/s] [seconds]: frames of 20 KB at that rate
//        through a UDP proxy that delays each direction by half the round trip,
//        the frames the controller receives a second

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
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
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "identity/device_key.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "protocol/decode.h"
#include "protocol/version.h"
#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/timeout.h"
#include "session/controller_session.h"
#include "support/general/boxed.h"
#include "support/general/thread_cpu.h"
#include "support/net/delay_proxy.h"
#include "support/session/scripted_controlled_peer.h"

#include "runtime/coroutine_frame_warning.h"

namespace {

using namespace kestavon;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
using testsupport::PeerReply;
using testsupport::ScriptedControlledPeer;
using testsupport::ScriptStep;

// One io_context with one thread.
struct Side {
    Side() : work(io.get_executor()) {
        thread = std::thread([this] { io.run(); });
    }
    ~Side() {
        work.reset();
        io.stop();
        thread.join();
    }
    double cpu_seconds() { return testsupport::thread_cpu_seconds(thread); }
    template <class T>
    T run(asio::awaitable<T> task) {
        auto r = asio::co_spawn(io, testsupport::boxed(std::move(task)), asio::use_future).get();
        return std::move(*r);
    }
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

protocol::ControlMessage hello_ack(std::int32_t method) {
    protocol::ControlMessage m;
    *m.mutable_hello_ack()->mutable_protocol_version() = protocol::own_version();
    m.mutable_hello_ack()->add_accepted_methods(method);
    return m;
}

protocol::ControlMessage granted() {
    protocol::ControlMessage m;
    auto* mon = m.mutable_auth_result()->mutable_granted()->add_monitors();
    mon->set_width(1920);
    mon->set_height(1080);
    mon->set_primary(true);
    return m;
}

std::vector<ScriptStep> script(bool password) {
    if (!password)
        return {{true, {PeerReply::hello_ack(hello_ack(protocol::AUTH_METHOD_APPROVAL))}},
                {true, {PeerReply::send(granted())}}};
    return {{true, {PeerReply::hello_ack(hello_ack(protocol::AUTH_METHOD_PASSWORD))}},
            {true, {PeerReply::pake_reply()}},
            {true, {PeerReply::confirmed_grant(granted())}}};
}

struct Controller {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<net::DeviceEndpoint> endpoint;
};

Controller make_controller(Side& side) {
    Controller c;
    net::Timings t;
    t.close_grace = 100ms;  // the scripted peer never closes first
    asio::ip::udp::socket socket(side.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = net::make_endpoint(std::move(socket), c.key, t);
    if (!ep) throw std::runtime_error(ep.error().message());
    c.endpoint = std::move(*ep);
    return c;
}

std::shared_ptr<ScriptedControlledPeer> make_peer(Side& side, bool password) {
    ScriptedControlledPeer::Config config;
    config.script = script(password);
    config.password = "richtig";
    auto peer = ScriptedControlledPeer::start(side.io.get_executor(), std::move(config));
    if (!peer) throw std::runtime_error(peer.error().message());
    return std::move(*peer);
}

// Dial (to the peer, or to `via` in front of it), then the opening up to Active.
asio::awaitable<std::optional<session::ControllerHandle>> open_session_via(Controller& c,
                                                                           ScriptedControlledPeer& peer,
                                                                           bool password,
                                                                           asio::ip::udp::endpoint via) {
    auto dialled = co_await net::dial(c.endpoint, via, peer.public_key());
    if (!dialled) co_return std::nullopt;
    auto [tx, rx] = rt::channel<session::SessionEvent>(32);
    auto device = protocol::own_device_info(std::nullopt, "bench");
    std::optional<std::string> pw;
    if (password) pw = "richtig";
    auto opened = co_await session::open_controller_session(*dialled, c.key.public_key(), std::move(device),
                                                            std::move(pw), std::move(tx), session::Timings{});
    if (!opened) co_return std::nullopt;
    co_return std::move(*opened);
}

asio::awaitable<std::optional<session::ControllerHandle>> open_session(Controller& c,
                                                                       ScriptedControlledPeer& peer,
                                                                       bool password) {
    co_return co_await open_session_via(c, peer, password, peer.address());
}

void openings(Side& controller_side, Side& peer_side, int rounds, bool password) {
    auto controller = make_controller(controller_side);
    std::vector<double> ms;
    int failed = 0;
    const double cpu0 = controller_side.cpu_seconds();
    for (int i = 0; i < rounds; ++i) {
        auto peer = make_peer(peer_side, password);
        const auto start = Clock::now();
        auto handle = controller_side.run(open_session(controller, *peer, password));
        const auto took = Clock::now() - start;
        if (!handle) {
            ++failed;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        handle->stop.request();
    }
    const double cpu = controller_side.cpu_seconds() - cpu0;
    std::printf(
        "opening, %s path, dial to Active, %d rounds: median %.2f ms, p99 %.2f ms, max %.2f ms; "
        "controller CPU %.2f ms per session; %d failed\n",
        password ? "password" : "approval", rounds, percentile(ms, 0.5), percentile(ms, 0.99),
        percentile(ms, 1.0), 1000 * cpu / rounds, failed);
}

// A frame stream whose header announces `payload` bytes, with the first
// `present` of them (all, by default).
std::vector<std::uint8_t> frame_stream(std::uint64_t sequence, std::size_t payload,
                                       std::size_t present = SIZE_MAX) {
    present = std::min(present, payload);
    protocol::FrameHeader h;
    h.set_sequence(sequence);
    h.set_codec(1);
    h.set_width(1920);
    h.set_height(1080);
    h.set_keyframe(sequence % 60 == 1);
    h.mutable_captured_at()->set_unix_millis(rt::unix_millis_now());
    h.set_payload_bytes(static_cast<std::uint32_t>(payload));
    const auto header = protocol::encode(h);
    std::vector<std::uint8_t> s(4 + header.size() + present);
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    std::copy(header.begin(), header.end(), s.begin() + 4);
    for (std::size_t i = 0; i < present; ++i) s[4 + header.size() + i] = static_cast<std::uint8_t>(i * 31);
    return s;
}

struct Taken {
    int frames = 0;
    Clock::time_point last = Clock::now();
    std::vector<double> latency_ms;
};

void reception(Side& controller_side, Side& peer_side, double seconds) {
    auto controller = make_controller(controller_side);
    auto peer = make_peer(peer_side, false);
    auto handle = controller_side.run(open_session(controller, *peer, false));
    if (!handle) throw std::runtime_error("session did not open");
    const int frames = static_cast<int>(seconds * 60);

    // The consumer keeps up: it takes every frame as it comes.
    auto consumer = asio::co_spawn(
        controller_side.io,
        [&]() -> asio::awaitable<Taken> {
            Taken taken;
            for (;;) {
                auto f = co_await rt::with_timeout(2s, handle->frames.receive());
                if (!f || !*f) break;
                ++taken.frames;
                taken.last = Clock::now();
                taken.latency_ms.push_back(static_cast<double>(rt::unix_millis_now() - (**f).captured_at_ms));
                if ((**f).sequence == static_cast<std::uint64_t>(frames)) break;
            }
            co_return taken;
        },
        asio::use_future);

    const double cpu0 = controller_side.cpu_seconds();
    const auto start = Clock::now();
    peer_side.run([&]() -> asio::awaitable<bool> {
        auto next = Clock::now();
        for (int i = 1; i <= frames; ++i) {
            (void)co_await peer->send_video_stream(frame_stream(static_cast<std::uint64_t>(i), 100'000),
                                                   true);
            next += std::chrono::microseconds(1'000'000 / 60);
            asio::steady_timer t(co_await asio::this_coro::executor, next);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return true;
    }());
    const Taken taken = consumer.get();
    const double cpu = controller_side.cpu_seconds() - cpu0;
    const int got = taken.frames;
    const auto& latency = taken.latency_ms;
    const double wall = std::chrono::duration<double>(taken.last - start).count();
    std::printf(
        "reception, 60 x 100 KB/s for %.0f s: %d of %d frames taken, %d lost; controller CPU %.1f us per "
        "frame, %.2f %% of a core; capture-to-consumer median %.1f ms, p99 %.1f ms\n",
        seconds, got, frames, frames - got, 1e6 * cpu / std::max(got, 1), 100 * cpu / wall,
        percentile(latency, 0.5), percentile(latency, 0.99));
    handle->stop.request();
}

// Resident memory of this process, both ends together, in MB.
double resident_mb() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %lf kB", &kb) == 1) break;
    std::fclose(f);
    return kb / 1024;
}

// A controlled peer that opens 100 frame streams at once, each claiming a
// payload of 16.7 MB and sending `sent` bytes of it (no more once `hold` is
// over), and finishes none; then, after `hold`, a small well-formed frame. Reports this process's resident
// memory (the scripted peer's part included) before, at its peak while the
// streams are open, and whether and when the later frame came.
void unfinished(Side& controller_side, Side& peer_side, std::size_t sent, std::chrono::milliseconds hold) {
    auto controller = make_controller(controller_side);
    auto peer = make_peer(peer_side, false);
    auto handle = controller_side.run(open_session(controller, *peer, false));
    if (!handle) throw std::runtime_error("session did not open");
    const double before = resident_mb();
    std::atomic<int> opened{0};
    // Written to until the hold is over: the peer's own send window would
    // otherwise stay full of them, and the later frame wait behind its own
    // streams, not the controller.
    auto writing = std::make_shared<std::atomic<bool>>(true);
    // The streams are written by hand, a piece at a time, so that the peer
    // holds no more than one piece of each: the figures are the controller's.
    auto held = std::make_shared<std::vector<std::unique_ptr<net::QuicSendStream>>>();
    for (int i = 1; i <= 100; ++i) {
        asio::co_spawn(
            peer_side.io,
            [peer, held, i, sent, &opened, writing]() -> asio::awaitable<void> {
                auto stream = co_await net::open_uni_stream(peer->connection());
                if (!stream) co_return;
                ++opened;
                auto& out = **stream;
                held->push_back(std::move(*stream));
                const std::size_t body = std::min<std::size_t>(sent, 16'699'999);
                auto head = frame_stream(static_cast<std::uint64_t>(i), 16'700'000, 0);
                if (!co_await out.write_all(rt::SharedBytes(std::move(head)))) co_return;
                for (std::size_t at = 0; at < body && *writing;) {
                    const std::size_t n = std::min<std::size_t>(256 * 1024, body - at);
                    if (!co_await out.write_all(rt::SharedBytes(std::vector<std::uint8_t>(n, 0x5a))))
                        co_return;
                    at += n;
                }
            },
            asio::detached);
    }
    double peak = before;
    const auto start = Clock::now();
    while (Clock::now() - start < hold) {
        peak = std::max(peak, resident_mb());
        std::this_thread::sleep_for(50ms);
    }
    const int opened_in_hold = opened.load();
    *writing = false;
    auto later = asio::co_spawn(
        controller_side.io,
        [&]() -> asio::awaitable<double> {
            const auto sent_at = Clock::now();
            for (;;) {
                auto f = co_await rt::with_timeout(120s, handle->frames.receive());
                if (!f || !*f) co_return -1;
                if ((**f).sequence == 1'000'000)
                    co_return std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count();
            }
        },
        asio::use_future);
    // Detached: before the peer may open it, the stream has to wait for a
    // place, and without one it waits for good.
    asio::co_spawn(
        peer_side.io,
        [peer]() -> asio::awaitable<void> {
            (void)co_await peer->send_video_stream(frame_stream(1'000'000, 1000), true);
        },
        asio::detached);
    while (later.wait_for(50ms) != std::future_status::ready) peak = std::max(peak, resident_mb());
    const double took = later.get();
    std::printf(
        "100 unfinished frame streams claiming 16.7 MB, %zu bytes sent on each, held %lld ms: resident "
        "%.0f MB before, peak %.0f MB (+%.0f MB); %d streams opened within it; later frame %s after %.0f "
        "ms\n",
        sent, static_cast<long long>(hold.count()), before, peak, peak - before, opened_in_hold,
        took < 0 ? "lost" : "arrived", took);
    handle->stop.request();
    // The peer's streams may still wait for places that never come: the
    // process ends without tearing the two ends down.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace

// Frames of 20 KB at `fps` through a path with a round trip of `rtt`: how
// many a second the controller takes, and how many of them came.
void delayed(Side& controller_side, Side& peer_side, std::chrono::milliseconds rtt, int fps, double seconds) {
    auto controller = make_controller(controller_side);
    auto peer = make_peer(peer_side, false);
    auto path = testsupport::DelayProxy::start(peer_side.io, peer->address(), rtt / 2);
    auto handle = controller_side.run(open_session_via(controller, *peer, false, path->address()));
    if (!handle) throw std::runtime_error("session did not open");
    const int frames = static_cast<int>(seconds * fps);
    auto consumer = asio::co_spawn(
        controller_side.io,
        [&]() -> asio::awaitable<std::vector<Clock::time_point>> {
            std::vector<Clock::time_point> at;
            for (;;) {
                auto f = co_await rt::with_timeout(5s, handle->frames.receive());
                if (!f || !*f) break;
                at.push_back(Clock::now());
                if ((**f).sequence == static_cast<std::uint64_t>(frames)) break;
            }
            co_return at;
        },
        asio::use_future);
    const auto sent = peer_side.run([&]() -> asio::awaitable<double> {
        const auto start = Clock::now();
        auto next = start;
        for (int i = 1; i <= frames; ++i) {
            (void)co_await peer->send_video_stream(frame_stream(static_cast<std::uint64_t>(i), 20'000), true);
            next += std::chrono::microseconds(1'000'000 / fps);
            if (next > Clock::now()) {
                asio::steady_timer t(co_await asio::this_coro::executor, next);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return std::chrono::duration<double>(Clock::now() - start).count();
    }());
    const auto at = consumer.get();
    // Over the whole seconds after the first round trip: the first frame's arrival to the last's.
    const double span = at.size() > 1 ? std::chrono::duration<double>(at.back() - at.front()).count() : 0;
    std::printf(
        "delayed path, %lld ms round trip, %d frames/s of 20 KB for %.0f s: %zu of %d frames taken, %.1f "
        "frames/s received; the peer took %.1f s to send them\n",
        static_cast<long long>(rtt.count()), fps, seconds, at.size(), frames,
        span > 0 ? static_cast<double>(at.size() - 1) / span : 0.0, sent);
    handle->stop.request();
    path->stop();
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "unfinished") {
        // session_bench unfinished [bytes sent per stream, default 16699999] [hold seconds, default 10]
        const std::size_t sent = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 16'699'999;
        const auto hold =
            std::chrono::milliseconds(static_cast<long long>(1000 * (argc > 3 ? std::atof(argv[3]) : 10.0)));
        Side controller, peer;
        unfinished(controller, peer, sent, hold);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "delayed") {
        const auto rtt = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 400);
        const int fps = argc > 3 ? std::atoi(argv[3]) : 30;
        const double seconds = argc > 4 ? std::atof(argv[4]) : 10.0;
        Side controller, peer;
        delayed(controller, peer, rtt, fps, seconds);
        return 0;
    }
    // One INFO line per opening would bury the figures.
    rt::logger("kestavon_session::controller")->set_level(spdlog::level::warn);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const double video_seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    Side controller, peer;
    openings(controller, peer, rounds, false);
    openings(controller, peer, rounds, true);
    reception(controller, peer, video_seconds);
    return 0;
}

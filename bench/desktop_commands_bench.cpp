// The desktop shell's command surface on loopback: the round trip of a
// command through the dispatcher (sessions_list, session_input), the
// session_input throughput with the order kept, and the frame forwarding to a
// window's channel at 1080p sizes. Prints figures; asserts nothing.
//
// Usage: desktop_commands_bench [round trips, default 2000]

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/base/socket_addr_text.h"
#include "net/discovery/mdns_error.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/desktop_app.h"
#include "shell/frame_forwarding.h"
#include "shell/settings_file.h"
#include "support/net/rendezvous_server.h"
#include "support/remote/fake_backend.h"
#include "support/shell/recording_shell.h"

namespace {

using namespace kestavon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Figures {
    double median_us = 0, p99_us = 0;
};

Figures percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return {};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

struct Reply {
    bool ok = false;
    std::string json;
};

// One desktop program with its own data folder.
struct Program {
    std::filesystem::path dir;
    std::shared_ptr<testsupport::RecordingShell> shell = std::make_shared<testsupport::RecordingShell>();
    std::shared_ptr<testsupport::FakeBackend> backend = std::make_shared<testsupport::FakeBackend>();
    std::unique_ptr<desktop::DesktopApp> app;

    Program(rt::Runtime& runtime, const std::string& name, const testsupport::RendezvousServer* server) {
        std::string templ = (std::filesystem::temp_directory_path() / "kestavon-bench-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
        std::filesystem::create_directories(dir / "data");
        if (server) {
            desktop::Settings s;
            s.rendezvous_addr = net::socket_addr_text(server->address());
            const auto key = server->public_key();
            s.rendezvous_key_hex = rt::hex_lower(std::span<const std::uint8_t>(key));
            (void)desktop::write_settings_file(dir / "data" / "settings.json", s);
        }
        desktop::DesktopConfig c;
        c.shell = shell;
        const std::map<std::string, std::string> vars{
            {"HOME", dir.string()}, {"KESTAVON_DATA_DIR", (dir / "data").string()}, {"COMPUTERNAME", name}};
        c.env = [vars](const char* n) -> std::optional<std::string> {
            auto it = vars.find(n);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        c.make_backend = [b = backend] { return b; };
        c.make_mdns = []() -> rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError> {
            return rt::err(net::MdnsError::unavailable("bench"));
        };
        c.install = desktop::InstallContext{c.env, std::nullopt};
        app = std::make_unique<desktop::DesktopApp>(runtime, std::move(c));
        if (auto r = app->on_ready(); !r) throw std::runtime_error(r.error());
    }
    ~Program() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    Reply call(const std::string& name, const std::string& args) {
        std::promise<Reply> p;
        auto f = p.get_future();
        app->on_command(name, args, [&p](bool ok, std::string json) { p.set_value({ok, std::move(json)}); });
        return f.get();
    }
};

void bench_round_trip(Program& p, const std::string& name, const std::string& args, int rounds) {
    std::vector<double> us;
    us.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        const auto r = p.call(name, args);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r.ok) {
            std::printf("%s: refused: %s\n", name.c_str(), r.json.c_str());
            return;
        }
    }
    const auto f = percentiles(std::move(us));
    std::printf("%-14s round trip: median %.1f us, p99 %.1f us (%d calls)\n", name.c_str(), f.median_us, f.p99_us,
                rounds);
}

// session_input calls sent back to back, each answered; the events must reach
// the peer's injector in the order sent.
void bench_input(rt::Runtime& runtime, int rounds) {
    testsupport::RendezvousServer::Config sc;
    auto server = testsupport::RendezvousServer::start(runtime.executor(), std::move(sc));
    if (!server) {
        std::printf("session_input: no rendezvous server: %s\n", server.error().message().c_str());
        return;
    }
    Program a(runtime, "A", server->get());
    Program b(runtime, "B", server->get());
    const auto id = b.call("core_register", "{}");
    if (!id.ok) {
        std::printf("session_input: left out (%s)\n", id.json.c_str());
        return;
    }
    // The server finds B once B's announcement is up, which follows its
    // registration.
    const bool online = b.shell->wait_for_emits(
        [](const auto& emits) {
            return std::any_of(emits.begin(), emits.end(), [](const auto& e) {
                return e.event == "core://event" &&
                       e.payload.find(R"("type":"rendezvous","online":true)") != std::string::npos;
            });
        },
        20s);
    if (!online) {
        std::printf("session_input: B did not come online at the server\n");
        return;
    }
    auto connecting = std::async(std::launch::async, [&] {
        return a.call("session_connect", "{\"target\":" + id.json + "}");
    });
    const auto request = b.shell->wait_for_emit("core://access-request", 20s);
    if (!request) {
        std::printf("session_input: B was not asked; A's connect answered %s\n", connecting.get().json.c_str());
        return;
    }
    const auto rid = nlohmann::json::parse(*request)["request_id"].get<std::uint64_t>();
    b.call("access_respond", "{\"requestId\":" + std::to_string(rid) + ",\"accept\":true}");
    const auto session = connecting.get();
    if (!session.ok) {
        std::printf("session_input: connect failed: %s\n", session.json.c_str());
        return;
    }
    const std::string prefix = "{\"session\":" + session.json + ",\"event\":";
    const std::size_t at_start = b.backend->injections().size();
    bench_round_trip(a, "session_input", prefix + R"({"type":"mouse_move","x":0.5,"y":0.5}})", rounds);
    // A call is answered once its event is on its way, so the round trips'
    // moves may still be arriving; they must not count as the next part's.
    for (int i = 0; i < 6000 && b.backend->injections().size() < at_start + rounds; ++i)
        std::this_thread::sleep_for(5ms);

    // Throughput: a burst of calls sent at once, then waited for; the burst
    // stays below the dispatcher's per-session queue limit, past which calls
    // are refused "session_busy".
    const int burst = 1000;
    const std::size_t before = b.backend->injections().size();
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::mutex m;
    std::condition_variable cv;
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    for (int i = 0; i < burst; ++i) {
        const float x = static_cast<float>(i + 1) / (burst + 1);
        a.app->on_command("session_input", prefix + R"({"type":"mouse_move","x":)" + std::to_string(x) + R"(,"y":0.5}})",
                          [&](bool ok, std::string) {
                              if (!ok) ++refused;
                              if (++answered == burst) cv.notify_all();
                          });
    }
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, 60s, [&] { return answered == burst; });
    }
    const auto answered_at = Clock::now();
    std::vector<testsupport::InjectCall> injected;
    for (int i = 0; i < 6000; ++i) {
        injected = b.backend->injections();
        if (injected.size() >= before + burst - refused) break;
        std::this_thread::sleep_for(1ms);
    }
    const double secs = std::chrono::duration<double>(answered_at - t0).count();
    // Within a millisecond: when the last move reached B's backend.
    const double injected_secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The moves' x grow with the call's number, so each must exceed the one before.
    const std::size_t arrived = injected.size() - before;
    std::size_t first_out_of_order = 0;
    float last = 0;
    for (std::size_t i = before; first_out_of_order == 0 && i < injected.size(); ++i) {
        const auto* move = std::get_if<remote::MouseMove>(&injected[i].event);
        if (!move || move->x <= last) first_out_of_order = i - before + 1;
        if (move) last = move->x;
    }
    std::string order = "kept";
    if (first_out_of_order != 0) order = "BROKEN at injection " + std::to_string(first_out_of_order);
    else if (arrived < static_cast<std::size_t>(burst)) order = "kept, but only " + std::to_string(arrived) + " arrived";
    std::printf("session_input  throughput: %d calls answered in %.3f s = %.0f calls/s, all injected at B after %.3f s "
                "= %.0f events/s, CPU %.1f us/call; %d refused; order %s\n",
                burst, secs, burst / secs, injected_secs, burst / injected_secs, (cpu_seconds() - c0) * 1e6 / burst,
                refused.load(), order.c_str());
}

// A window that takes every packet at once.
class SinkChannel final : public desktop::FrameChannel {
public:
    asio::awaitable<bool> send(std::vector<std::uint8_t> packet) override {
        bytes += packet.size();
        ++packets;
        co_return true;
    }
    std::atomic<std::uint64_t> bytes{0}, packets{0};
};

// The frames a 1080p screen stream brings: a keyframe of 250 KB every 60
// frames, deltas of 40 KB, a visible pointer.
session::VideoFrame screen_frame(std::uint64_t i) {
    static const auto key_payload = rt::SharedBytes(std::vector<std::uint8_t>(250'000, 0x42));
    static const auto delta_payload = rt::SharedBytes(std::vector<std::uint8_t>(40'000, 0x17));
    session::VideoFrame f;
    f.sequence = i;
    f.width = 1920;
    f.height = 1080;
    f.keyframe = i % 60 == 0;
    f.payload = f.keyframe ? key_payload : delta_payload;
    f.pointer = net::PointerPosition{0.5f, 0.5f};
    return f;
}

// Flat out (the producer waits for room) or paced at 60 frames/s (the
// producer drops when the queue is full, as the session's readers do).
void bench_frames(rt::Runtime& runtime, int frames, bool paced) {
    auto [tx, rx] = rt::channel<session::VideoFrame>(session::FRAME_CHANNEL_CAPACITY);
    auto sink = std::make_shared<SinkChannel>();
    auto forwarding = rt::spawn(runtime.executor(), [rx = std::move(rx), sink]() mutable {
        return desktop::forward_frames(std::move(rx), sink);
    });
    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    const double own0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    int dropped = 0;
    if (paced) {
        for (int i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(16'667) * i);
            if (!tx.try_send(screen_frame(i))) ++dropped;
        }
        { auto gone = std::move(tx); }
    } else {
        (void)runtime.block_on([&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            for (int i = 0; i < frames; ++i) {
                auto f = screen_frame(i);
                (void)co_await tx.send(std::move(f));
            }
        });
    }
    (void)runtime.block_on([&]() -> asio::awaitable<void> { (void)co_await forwarding.join(); });
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The runtime's threads only: the pacing thread's sleeps are costly here.
    const double cpu = (cpu_seconds() - c0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - own0);
    const auto sent = sink->packets.load();
    std::printf("forward_frames %-9s: %llu frames in %.3f s = %.0f frames/s, %.0f MB/s, CPU %.1f us/frame "
                "on the runtime, %d dropped at the queue\n",
                paced ? "at 60 fps" : "flat out", static_cast<unsigned long long>(sent), secs, sent / secs,
                sink->bytes / secs / 1e6, cpu * 1e6 / std::max<std::uint64_t>(1, sent), dropped);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    rt::Runtime runtime(rt::RuntimeOptions{4, 2});
    // Before any core runs, so the CPU figures are the forwarding's own.
    bench_frames(runtime, 20'000, false);
    bench_frames(runtime, 600, true);
    {
        Program single(runtime, "Bench", nullptr);
        bench_round_trip(single, "sessions_list", "{}", rounds);
        bench_round_trip(single, "core_status", "{}", rounds);
    }
    bench_input(runtime, rounds);
    runtime.stop();
    runtime.join();
    std::fflush(stdout);
    std::_Exit(0);
}

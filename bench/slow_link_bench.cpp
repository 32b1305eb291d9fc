// A controlled session streaming upstream over a slow link, as from a home
// connection: the controlled side in one network namespace, the controller
// in another, joined by a veth pair whose direction towards the controller
// is shaped with tc tbf (400 ms of buffer, as home routers have), optionally
// with a delay made by Debian's vde wirefilter. The controlled side captures
// a 1280x720 Xvfb showing moving pictures (ffmpeg's mandelbrot through
// ffplay), scrolling text or typing. Prints per link and content: frame age
// at the controller (arrival minus the header's captured_at, one clock)
// median / p95 / max and its median over the first and the last tenth, fps,
// kbit/s, keyframes, the slowest Ping -> Pong and the last bitrate Stats
// reported. Asserts nothing. Needs root; says so when it cannot run.
//
//   slow_link_bench [--seconds N] [--links fast,4m,4m-delay,1.5m] [--contents moving,scrolling,typing]

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/device_key.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "remote/x11/x11_backend.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "session/controlled_session.h"
#include "support/net/mdns_netns.h"
#include "support/net/netns_socket.h"
#include "support/remote/x11_test_client.h"
#include "support/remote/xvfb_server.h"
#include "support/session/scripted_controller.h"
#include "support/video/screen_content.h"

#include "view_only_session.h"
#include "bench_helpers.h"

extern char** environ;

namespace {

using namespace kestavon;
using namespace std::chrono_literals;
using testsupport::ContentKind;
using Message = protocol::ControlMessage;

constexpr int W = 1280, H = 720;
constexpr const char* kControlledAddr = "10.78.0.1";
constexpr const char* kControllerAddr = "10.78.0.2";

std::int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// --- helper processes ---

// How long a helper may take to end after SIGTERM before it is killed:
// ffplay's exit can hang for good in libGLX's clean-up.
constexpr auto kHelperGrace = 3s;

// Waits up to `limit` for `pid` to end; true once it has been reaped.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Ends a child of ours within kHelperGrace plus a bounded wait after
// SIGKILL, whatever it does on SIGTERM.
void end_child(pid_t pid, const char* what) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (reaped_within(pid, kHelperGrace)) return;
    std::fprintf(
        stderr, "slow_link_bench: %s did not end within %lld s of SIGTERM; killed\n", what,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kHelperGrace).count()));
    kill(pid, SIGKILL);
    if (!reaped_within(pid, 5s))
        std::fprintf(stderr, "slow_link_bench: %s still not gone after SIGKILL\n", what);
}

// What has to go when the bench runs out of time: the helper processes,
// the commands that end the daemons a delayed path starts, and the network
// namespaces (whose objects cannot be unwound from another thread).
class Helpers {
public:
    void add_process(pid_t pid) {
        std::lock_guard lock(m_);
        pids_.push_back(pid);
    }
    void remove_process(pid_t pid) {
        std::lock_guard lock(m_);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    }
    void add_namespace(const std::string& name) {
        std::lock_guard lock(m_);
        namespaces_.push_back(name);
    }
    void add_cleanup(std::string command) {
        std::lock_guard lock(m_);
        cleanups_.push_back(std::move(command));
    }
    // Kills everything at once; for the watchdog only.
    void kill_all() {
        std::lock_guard lock(m_);
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (const auto& c : cleanups_) (void)std::system(c.c_str());
        for (const auto& n : namespaces_) (void)std::system(("ip netns del " + n + " 2>/dev/null").c_str());
    }

private:
    std::mutex m_;
    std::vector<pid_t> pids_;
    std::vector<std::string> namespaces_;
    std::vector<std::string> cleanups_;
};

// Ends the whole run, helpers included, once `limit` has passed: whatever
// hangs (a helper, a session that never ends), the bench returns.
class Watchdog {
public:
    Watchdog(Helpers& helpers, std::chrono::seconds limit)
        : thread_([this, &helpers, limit] {
              std::unique_lock lock(m_);
              if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
              std::printf("slow_link_bench: the run took longer than its limit of %lld s; helpers ended\n",
                          static_cast<long long>(limit.count()));
              std::fflush(stdout);
              helpers.kill_all();
              _exit(2);
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// --- content on the display ---

// Typing and scrolling pictures put on the root window by a child process of
// its own, forked before any runtime thread exists.
struct Painter {
    pid_t pid = -1;
    int control = -1;

    static Painter start(const std::string& display) {
        int fds[2];
        if (pipe(fds)) std::abort();
        Painter p;
        const pid_t parent = getpid();
        p.pid = fork();
        if (p.pid == 0) {
            // Goes with the bench, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            close(fds[1]);
            run(fds[0], display);
            _exit(0);
        }
        close(fds[0]);
        p.control = fds[1];
        return p;
    }
    // 't' typing (a key every 200 ms), 's' scrolling (30 changes a second),
    // '-' nothing, 'q' quit.
    void show(char what) const { (void)!write(control, &what, 1); }
    void stop() {
        show('q');
        close(control);
        if (!reaped_within(pid, kHelperGrace)) end_child(pid, "the painter");
    }

private:
    static void run(int fd, const std::string& display) {
        testsupport::TestClient client(display);
        std::atomic<char> mode{'-'};
        std::thread commands([&] {
            char c;
            while (read(fd, &c, 1) == 1) {
                mode = c;
                if (c == 'q') return;
            }
            mode = 'q';
        });
        std::optional<testsupport::ScreenContent> content;
        char current = '-';
        auto next = std::chrono::steady_clock::now();
        while (mode != 'q') {
            const char m = mode;
            if (m != current) {
                current = m;
                if (m == 't') content.emplace(ContentKind::Typing, W, H);
                if (m == 's') content.emplace(ContentKind::Scrolling, W, H);
            }
            if (current == 't' || current == 's') client.put_root(0, 0, W, H, content->next());
            next += current == 't' ? 200ms : 33ms;
            std::this_thread::sleep_until(next);
        }
        commands.join();
    }
};

// ffplay showing ffmpeg's mandelbrot source at 30 fps over the whole display.
pid_t start_moving(const std::string& display) {
    std::vector<std::string> args = {
        "ffplay",    "-hide_banner",
        "-loglevel", "error",
        "-an",       "-noborder",
        "-left",     "0",
        "-top",      "0",
        "-x",        std::to_string(W),
        "-y",        std::to_string(H),
        "-f",        "lavfi",
        "-i",        "mandelbrot=size=" + std::to_string(W) + "x" + std::to_string(H) + ":rate=30"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store = {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11",
                                          "SDL_AUDIODRIVER=dummy", "PATH=/usr/bin:/bin"};
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    // Forked while the runtime's threads run: the child calls only what is
    // safe there before it replaces itself.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // goes with the bench, however that ends
        if (getppid() != parent) _exit(127);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execve("/usr/bin/ffplay", argv.data(), env.data());
        _exit(127);
    }
    return pid;
}

// --- the link ---

struct Link {
    std::string name;
    std::string rate;  // tc's rate; empty: unshaped
    int delay_ms = 0;  // each way, by wirefilter
};

struct Path {
    std::unique_ptr<testsupport::MdnsNetns> controlled, controller;
    std::string dev = "kv0";  // the controlled side's device towards the controller
    std::string controlled_addr = kControlledAddr, controller_addr = kControllerAddr;
    // Ends the vde switch and wirefilter of a delayed path: both outlive
    // their namespaces, and a wirefilter whose switch went spins on a core.
    std::shared_ptr<void> wire_end;
};

std::optional<Path> make_veth_path(Helpers& helpers, std::string& why_not) {
    Path p;
    p.controlled = testsupport::MdnsNetns::create(why_not);
    if (!p.controlled) return std::nullopt;
    helpers.add_namespace(p.controlled->name());
    p.controller = testsupport::MdnsNetns::create(why_not);
    if (!p.controller) return std::nullopt;
    helpers.add_namespace(p.controller->name());
    if (!testsupport::link_netns(*p.controlled, std::string(kControlledAddr) + "/24", *p.controller,
                                 std::string(kControllerAddr) + "/24", why_not))
        return std::nullopt;
    return p;
}

bool ns_run(const testsupport::MdnsNetns& ns, const std::vector<std::string>& argv) {
    return ns.run(argv, 5s).has_value();
}

// The two namespaces joined through a vde switch and wirefilter instead: a
// tap in each, the wire between them delayed both ways.
std::optional<Path> make_delayed_path(int delay_ms, Helpers& helpers, std::string& why_not) {
    if (!have_program("vde_switch") || !have_program("wirefilter")) {
        why_not = "vde_switch / wirefilter not installed (Debian: vde2)";
        return std::nullopt;
    }
    Path p;
    p.controlled = testsupport::MdnsNetns::create(why_not);
    if (!p.controlled) return std::nullopt;
    helpers.add_namespace(p.controlled->name());
    p.controller = testsupport::MdnsNetns::create(why_not);
    if (!p.controller) return std::nullopt;
    helpers.add_namespace(p.controller->name());
    p.dev = "kvt0";
    p.controlled_addr = "10.79.0.1";
    p.controller_addr = "10.79.0.2";
    const std::string dir = "/tmp/kv-vde-" + std::to_string(getpid());
    const std::string ns = p.controlled->name();
    auto sh = [&](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
    sh("rm -rf " + dir);
    // The wirefilter's shell leads a session of its own (setsid), with the
    // sleep that keeps its input open. The brackets keep the patterns from
    // matching this command's own shell.
    const std::string end_wire = "sid=$(pgrep -of '[w]irefilter -v " + dir +
                                 ":'); [ -z \"$sid\" ] || pkill -KILL -s \"$sid\"; " +
                                 "pkill -KILL -f '[v]de_switch .*--sock " + dir + "'; rm -rf " + dir;
    helpers.add_cleanup(end_wire);
    p.wire_end = std::shared_ptr<void>(nullptr, [end_wire](void*) { (void)std::system(end_wire.c_str()); });
    if (!sh("ip netns exec " + ns + " vde_switch --daemon --hub --tap kvt0 --sock " + dir + " </dev/null >" +
            dir + ".switch.log 2>&1")) {
        why_not = "vde_switch did not start";
        return std::nullopt;
    }
    for (int i = 0; i < 50 && access((dir + "/ctl").c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (!sh("ip netns exec " + ns + " setsid -f sh -c 'sleep infinity | wirefilter -v " + dir +
            ":tap://kvt1 -d " + std::to_string(delay_ms) + "' </dev/null >" + dir + ".filter.log 2>&1")) {
        why_not = "wirefilter did not start";
        return std::nullopt;
    }
    bool tap = false;
    for (int i = 0; i < 50 && !tap; ++i) {
        tap = p.controlled->run({"ip", "link", "show", "kvt1"}, 5s).has_value();
        if (!tap) std::this_thread::sleep_for(100ms);
    }
    if (!tap || !ns_run(*p.controlled, {"ip", "link", "set", "kvt1", "netns", p.controller->name()}) ||
        !ns_run(*p.controlled, {"ip", "addr", "add", "10.79.0.1/24", "dev", "kvt0"}) ||
        !ns_run(*p.controlled, {"ip", "link", "set", "kvt0", "up"}) ||
        !ns_run(*p.controller, {"ip", "addr", "add", "10.79.0.2/24", "dev", "kvt1"}) ||
        !ns_run(*p.controller, {"ip", "link", "set", "kvt1", "up"})) {
        why_not = "the taps could not be set up";
        return std::nullopt;
    }
    return p;
}

bool shape(const Path& p, const Link& link) {
    (void)p.controlled->run({"sh", "-c", "tc qdisc del dev " + p.dev + " root 2>/dev/null; true"}, 5s);
    if (link.rate.empty()) return true;
    return ns_run(*p.controlled, {"tc", "qdisc", "add", "dev", p.dev, "root", "tbf", "rate", link.rate,
                                  "burst", "20kb", "latency", "400ms"});
}

// --- one session over the path ---

struct Arrival {
    std::int64_t at_ms;
    std::int64_t captured_ms;
    std::size_t bytes;
    bool keyframe;
};

struct Pong {
    std::int64_t at_ms;
    double wait_ms;
};

struct CaseResult {
    std::vector<Arrival> frames;
    std::vector<Pong> pongs;
    std::uint32_t last_bitrate = 0;
    bool ran = false;
    std::string failure;
};

std::shared_ptr<net::DeviceEndpoint> endpoint_in(const testsupport::MdnsNetns& ns, const std::string& addr,
                                                 const asio::any_io_executor& ex,
                                                 const identity::DeviceKey& key) {
    auto socket = testsupport::udp_socket_in(ns.name(), ex, {asio::ip::make_address(addr), 0});
    auto ep = net::make_endpoint(std::move(socket), key, net::Timings{});
    if (!ep.ok()) throw std::runtime_error(ep.error().message());
    return std::move(ep).value();
}

CaseResult run_case(rt::Runtime& runtime, const Path& path,
                    const std::shared_ptr<remote::PlatformBackend>& backend, int seconds) {
    CaseResult result;
    auto body = [&]() -> asio::awaitable<void> {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        const auto controller_key = identity::DeviceKey::generate();
        const auto controlled_key = identity::DeviceKey::generate();
        auto controlled_ep = endpoint_in(*path.controlled, path.controlled_addr, ex, controlled_key);
        auto controller_ep = endpoint_in(*path.controller, path.controller_addr, ex, controller_key);
        auto dialled =
            co_await net::dial(controller_ep, controlled_ep->local_address(), controlled_key.public_key());
        if (!dialled.ok()) {
            result.failure = "dial failed";
            co_return;
        }
        auto accepted = co_await net::accept_connection(controlled_ep);
        if (!accepted || !accepted->ok()) {
            result.failure = "accept failed";
            co_return;
        }
        auto [calls_tx, calls_rx] = rt::channel<session::CallSignal>(32);
        auto controlled = [connection = std::move(*accepted).value(), backend,
                           own = controlled_key.public_key(), calls = std::move(calls_rx)]() mutable {
            return bench::run_view_only_session(std::move(connection), backend, own, std::move(calls));
        };
        auto session = rt::spawn(ex, std::move(controlled), "controlled session");

        testsupport::ScriptedController ctl(dialled.value(), controller_key.public_key());
        (void)co_await ctl.greet(std::nullopt);
        (void)co_await ctl.send(testsupport::approval_request());
        auto granted = co_await ctl.receive(10s);
        if (!granted.ok() || !granted->has_auth_result() || !granted->auth_result().has_granted()) {
            result.failure = "not granted";
            co_return;
        }
        const std::int64_t end_ms = unix_ms() + seconds * 1000;
        std::atomic<bool> running{true};
        std::mutex m;
        std::vector<std::int64_t> pings_sent;  // by sequence
        auto frames = [&]() -> asio::awaitable<void> {
            while (running) {
                auto f = co_await ctl.next_frame(500ms);
                if (!f) continue;
                std::lock_guard lock(m);
                result.frames.push_back(Arrival{unix_ms(), static_cast<std::int64_t>(f->captured_at_ms),
                                                f->payload.size(), f->keyframe});
            }
        };
        auto control = [&]() -> asio::awaitable<void> {
            while (running) {
                auto msg = co_await ctl.receive(500ms);
                if (!msg.ok()) continue;
                std::lock_guard lock(m);
                if (msg->has_pong() && msg->pong().seq() < pings_sent.size())
                    result.pongs.push_back({unix_ms(), double(unix_ms() - pings_sent[msg->pong().seq()])});
                if (msg->has_stats()) result.last_bitrate = msg->stats().bitrate_kbps();
            }
        };
        auto reader = rt::spawn(ex, frames, "frames");
        auto controls = rt::spawn(ex, control, "control");
        asio::steady_timer timer(ex);
        std::uint64_t seq = 0;
        while (unix_ms() < end_ms) {
            {
                std::lock_guard lock(m);
                pings_sent.push_back(unix_ms());
            }
            (void)co_await ctl.send(testsupport::ping(seq++, static_cast<std::uint64_t>(unix_ms())));
            timer.expires_after(500ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        running = false;
        (void)co_await reader.join();
        (void)co_await controls.join();
        (void)co_await rt::with_timeout(2s, ctl.send(testsupport::bye(0, "")));
        { auto disconnect = std::move(calls_tx); }
        (void)co_await rt::with_timeout(5s, session.join());
        result.ran = true;
    };
    (void)runtime.block_on(body);
    return result;
}

void report(const std::string& link, const std::string& content, const CaseResult& r, int seconds) {
    if (!r.ran) {
        std::printf("| %-18s | %-9s | did not run: %s |\n", link.c_str(), content.c_str(), r.failure.c_str());
        return;
    }
    // The first second is the session's start (first keyframe, rate at its
    // start value); the table covers the rest.
    std::vector<Arrival> f;
    if (!r.frames.empty()) {
        const std::int64_t from = r.frames.front().at_ms + 1000;
        for (const auto& a : r.frames)
            if (a.at_ms >= from) f.push_back(a);
    }
    std::vector<double> age;
    std::size_t bytes = 0, keyframes = 0;
    for (const auto& a : f) {
        age.push_back(double(a.at_ms - a.captured_ms));
        bytes += a.bytes;
        keyframes += a.keyframe;
    }
    const std::size_t tenth = std::max<std::size_t>(1, age.size() / 10);
    std::vector<double> first(age.begin(), age.begin() + std::min(tenth, age.size()));
    std::vector<double> last(age.end() - std::min(tenth, age.size()), age.end());
    std::vector<double> pong_ms;
    for (const auto& p : r.pongs) pong_ms.push_back(p.wait_ms);
    const double span = f.size() > 1 ? double(f.back().at_ms - f.front().at_ms) / 1e3 : double(seconds);
    std::printf(
        "| %-18s | %-9s | %7.0f | %7.0f | %7.0f | %6.0f / %6.0f | %5.1f | %6.0f | %3zu | %6.0f | %6u |\n",
        link.c_str(), content.c_str(), bench::at_fraction(age, 0.5), bench::at_fraction(age, 0.95), bench::at_fraction(age, 1.0),
        bench::at_fraction(first, 0.5), bench::at_fraction(last, 0.5), span > 0 ? double(f.size()) / span : 0.0,
        span > 0 ? double(bytes) * 8 / span / 1000 : 0.0, keyframes, bench::at_fraction(pong_ms, 1.0),
        r.last_bitrate);
    std::fflush(stdout);
}

// One line per picture and per Pong, times in Unix milliseconds, for a
// closer look at how the queue came and went:
//   frame <link> <content> <arrival> <age> <bytes> <keyframe>
//   pong <link> <content> <arrival> <wait>
void write_trace(std::FILE* out, const std::string& link, const std::string& content, const CaseResult& r) {
    if (!out) return;
    std::string name = link;
    std::replace(name.begin(), name.end(), ' ', '_');
    for (const auto& a : r.frames)
        std::fprintf(out, "frame %s %s %lld %lld %zu %d\n", name.c_str(), content.c_str(),
                     static_cast<long long>(a.at_ms), static_cast<long long>(a.at_ms - a.captured_ms),
                     a.bytes, a.keyframe ? 1 : 0);
    for (const auto& p : r.pongs)
        std::fprintf(out, "pong %s %s %lld %.0f\n", name.c_str(), content.c_str(),
                     static_cast<long long>(p.at_ms), p.wait_ms);
    std::fflush(out);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::vector<std::string> links = {"fast", "4m", "4m-delay", "1.5m"};
    std::vector<std::string> contents = {"moving", "scrolling", "typing"};
    std::FILE* trace = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(3, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--links") && i + 1 < argc)
            links = bench::split_list(argv[++i]);
        else if (!std::strcmp(argv[i], "--contents") && i + 1 < argc)
            contents = bench::split_list(argv[++i]);
        else if (!std::strcmp(argv[i], "--trace") && i + 1 < argc) {
            trace = std::fopen(argv[++i], "w");
            if (!trace) {
                std::printf("cannot write %s: %s\n", argv[i], std::strerror(errno));
                return 1;
            }
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (!testsupport::running_as_root()) {
        std::printf("slow_link_bench needs root (network namespaces, tc); not run\n");
        return 0;
    }
    if (!have_program("tc")) {
        std::printf("slow_link_bench needs tc (iproute2); not run\n");
        return 0;
    }
    std::string why_not;
    auto server =
        testsupport::XvfbServer::start(std::to_string(W) + "x" + std::to_string(H) + "x24", &why_not);
    if (!server) {
        std::printf("no Xvfb: %s\n", why_not.c_str());
        return 0;
    }
    Painter painter = Painter::start(server->display());  // before any thread exists
    Helpers helpers;
    helpers.add_process(painter.pid);
    // The run's own limit: each case's seconds and its start and end, and
    // the set-up of the paths.
    const auto limit =
        std::chrono::seconds(30 + static_cast<long long>(links.size()) * 20 +
                             static_cast<long long>(links.size() * contents.size()) * (seconds + 30));
    Watchdog watchdog(helpers, limit);

    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto backend = std::make_shared<remote::X11Backend>(
        remote::X11BackendConfig{server->display(), runtime.blocking_executor(), {}});

    const Link all[] = {
        {"fast", "", 0}, {"4m", "4mbit", 0}, {"4m-delay", "4mbit", 20}, {"1.5m", "1500kbit", 0}};
    std::printf(
        "frame age at the controller, ms (arrival - captured_at); %d s per case, the first second left out\n",
        seconds);
    std::printf(
        "| link               | content   |  median |     p95 |     max | first/last tenth | fps   | kbit/s "
        "| "
        "key | pong max | Stats kbit/s |\n");
    std::optional<Path> veth = make_veth_path(helpers, why_not);
    if (!veth) {
        std::printf("no namespaces / veth: %s; not run\n", why_not.c_str());
        painter.stop();
        return 0;
    }
    for (const std::string& name : links) {
        const Link* link = nullptr;
        for (const auto& l : all)
            if (l.name == name) link = &l;
        if (!link) continue;
        std::optional<Path> delayed;
        const Path* path = &*veth;
        if (link->delay_ms > 0) {
            std::string why;
            delayed = make_delayed_path(link->delay_ms, helpers, why);
            if (!delayed) {
                std::printf("| %-18s | (skipped: %s; tbf alone) |\n", name.c_str(), why.c_str());
                if (!shape(*veth, *link)) continue;
            } else {
                path = &*delayed;
            }
        }
        if (!shape(*path, *link)) {
            std::printf("| %-18s | tc tbf refused |\n", name.c_str());
            continue;
        }
        const std::string label = name + (link->rate.empty() ? "" : " tbf 400ms") +
                                  (delayed ? " +" + std::to_string(link->delay_ms) + "ms" : "");
        for (const std::string& content : contents) {
            pid_t moving = -1;
            if (content == "moving") {
                moving = start_moving(server->display());
                helpers.add_process(moving);
            } else if (content == "scrolling")
                painter.show('s');
            else if (content == "typing")
                painter.show('t');
            std::this_thread::sleep_for(1s);
            CaseResult r = run_case(runtime, *path, backend, seconds);
            end_child(moving, "ffplay");
            helpers.remove_process(moving);
            painter.show('-');
            report(label, content, r, seconds);
            write_trace(trace, label, content, r);
        }
        // The delayed path's switch and filter run inside its namespaces,
        // which go with everything in them when `delayed` does.
    }
    painter.stop();
    runtime.stop();
    runtime.join();
    return 0;
}

// A controlled session end to end on loopback at 1080p under Xvfb: the
// controlled side (X11 capture, OpenH264, the streaming task, pinned to one
// core) streams typing and scrolling content to a controller in a process of
// its own. Prints, per content: capture -> frame received by the controller
// (median, p99), CPU per frame on each side, fps and kbit/s; then a still
// screen's CPU in % of a core and its bitrate; then Debian's ffmpeg with
// x11grab and libx264 (ultrafast, zero latency, one thread, the same
// bitrate, the same core limit) on the same display and content, as ratios.
// Asserts nothing. Run by hand:
//
//   session_e2e_bench [--seconds N] [--still-seconds N] [--no-ffmpeg]

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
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
#include "session/controlled_session.h"
#include "support/remote/x11_test_client.h"
#include "support/remote/xvfb_server.h"
#include "support/session/scripted_controller.h"
#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"

#include "view_only_session.h"

namespace {

using namespace kestavon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ContentKind;

// The size stands a second time as text, in the screen given to Xvfb and in ffmpeg's -video_size,
// so a change here has to be made there too.
constexpr std::uint32_t W = 1920, H = 1080;
// Goes to the controlled side through the controller's quality message and to ffmpeg as -b:v. Both
// encoders must aim at the same rate, or the ratios at the end compare unlike work.
constexpr std::uint32_t KBPS = 6000;

// On Linux the steady clock is the system-wide monotonic one, so a time taken in the controller's
// process can be set against a capture time of this process. A clock counted per process would
// make the latencies meaningless.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// User and system time of all threads of the calling process since its start, so callers take the
// difference of two readings. Children are not in it: the painter, the X server and the controller
// do not raise the controlled side's figure.
double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Counts the calling thread alone. The two readings around a piece of work must be on one thread,
// with no co_await between them, since a coroutine may resume elsewhere.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Sorts its own copy and takes the value at index p * size, rounded down, without interpolation:
// of 10 values the median is index 5, the sixth smallest. The cap keeps p = 1 inside the vector,
// and no values give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Pid 0 means the calling thread, not the whole process. Threads and children it makes afterwards
// inherit the mask, those already running keep theirs, so the call has to come before the threads
// it is meant for.
void pin_to(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// Lines over a pipe pair to a child process.
struct Channel {
    int in = -1, out = -1;
    std::string buffered;

    // The newline is the only mark between messages, so a line must not contain one itself.
    void send(const std::string& line) {
        std::string l = line + "\n";
        (void)!write(out, l.data(), l.size());
    }
    // Blocks until a whole line is there. A read may bring half a line or several: after "typ" and
    // then "ing\nstill\n", the first call returns "typing" and the next finds "still" in the
    // buffer without reading. The other end's closing gives nullopt, and an unfinished last line
    // is dropped.
    std::optional<std::string> receive() {
        for (;;) {
            auto nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                return line;
            }
            char buf[4096];
            ssize_t n = read(in, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffered.append(buf, static_cast<std::size_t>(n));
        }
    }
};

// Forks `body` with a line channel each way; returns the parent's end.
template <class F>
Channel fork_child(F body, pid_t& pid) {
    // `down` carries lines from parent to child, `up` those from child to parent. Each process
    // closes the two ends it does not use, since a reader sees the end of a pipe only once its
    // write ends are closed.
    int down[2], up[2];
    if (pipe(down) || pipe(up)) std::abort();
    pid = fork();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        Channel c{down[0], up[1], {}};
        body(c);
        // The child must not return into the caller's code, which is the parent's. _exit also
        // skips the exit handlers and the flush of stdio buffers copied from the parent, which
        // would print buffered text twice.
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    return Channel{up[0], down[1], {}};
}

// --- the content painter: a process of its own, so that its drawing is
// nobody's cost but the X server's ---

void painter(Channel& c, const std::string& display) {
    testsupport::TestClient client(display);
    std::optional<testsupport::ScreenContent> content;
    // The one value shared by the two threads: 0 or more is a ContentKind to draw, -1 leaves the
    // screen as it is, -2 ends the drawing loop. Commands block on the pipe, so they need a thread
    // of their own beside the timed drawing.
    std::atomic<int> kind{-1};
    std::thread commands([&] {
        while (auto line = c.receive()) {
            if (*line == "typing") kind = int(ContentKind::Typing);
            if (*line == "scrolling") kind = int(ContentKind::Scrolling);
            if (*line == "still") kind = -1;
            if (*line == "quit") {
                kind = -2;
                return;
            }
        }
        // Reached when the pipe closes without a "quit", so that the painter ends with its parent
        // instead of drawing on.
        kind = -2;
    });
    int current = -1;
    auto next = Clock::now();
    while (kind != -2) {
        const int k = kind;
        if (k != current) {
            // New content is built only when the kind changes; otherwise each step would start the
            // typing or scrolling again from its beginning. On "still" nothing more is drawn and
            // the last picture stays on the screen.
            current = k;
            if (k >= 0) content.emplace(ContentKind(k), W, H);
        }
        if (current >= 0) client.put_root(0, 0, W, H, content->next());
        // The deadline moves by a fixed step from the last deadline, not from the present: if
        // drawing takes 20 ms, the sleep is 13 ms, and the rate does not fall with the cost of
        // drawing.
        next += 33ms;  // 30 changes a second
        std::this_thread::sleep_until(next);
    }
    commands.join();
}

// --- the controller: reads every frame, optionally decodes it ---

struct Received {
    std::uint64_t seq;
    std::int64_t at_ns;
    std::size_t bytes;
    double decode_cpu_ms;
};

// Runs in the forked child. A coroutine on the runtime dials, asks for approval and collects
// frames, while this thread answers the parent's commands; the list of frames is shared under the
// mutex. The first line has to be the port, and the wait for it keeps the child from dialling
// before the controlled side listens.
void controller(Channel& c, const identity::DeviceKey& own, const identity::DeviceKey& peer) {
    auto line = c.receive();
    if (!line) return;
    const auto port = static_cast<unsigned short>(std::stoi(*line));
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    std::mutex m;
    std::vector<Received> received;
    std::atomic<bool> stop{false};
    auto session = runtime.spawn(
        [&]() -> asio::awaitable<void> {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            asio::ip::udp::socket socket(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto ep = net::make_endpoint(std::move(socket), own, net::Timings{});
            if (!ep.ok()) co_return;
            auto dialled = co_await net::dial(ep.value(), {asio::ip::make_address("127.0.0.1"), port},
                                              peer.public_key());
            if (!dialled.ok()) co_return;
            testsupport::ScriptedController ctl(dialled.value(), own.public_key());
            (void)co_await ctl.greet(std::nullopt);
            (void)co_await ctl.send(testsupport::approval_request());
            (void)co_await ctl.receive(5s);
            protocol::ControlMessage quality;
            quality.mutable_set_quality()->set_max_kbps(KBPS);  // the same bitrate as the reference
            (void)co_await ctl.send(std::move(quality));
            testsupport::H264Decoder decoder;
            while (!stop) {
                // The time limit is there for a still screen, on which frames may stay away:
                // without it a "quit" would wait for the next frame before `stop` is looked at.
                auto frame = co_await ctl.next_frame(500ms);
                if (!frame) continue;
                // Taken before decoding, so the latency of this frame does not contain its own
                // decoding.
                const std::int64_t at = now_ns();
                const double t = thread_cpu_ms();
                (void)decoder.decode(frame->payload.span());
                const double decode = thread_cpu_ms() - t;
                std::lock_guard lock(m);
                received.push_back({frame->sequence, at, frame->payload.size(), decode});
            }
            (void)co_await ctl.send(testsupport::bye(0, ""));
        },
        "controller");
    while (auto cmd = c.receive()) {
        if (*cmd == "cpu") {
            // Both figures are totals since the start, and the parent subtracts two answers to get
            // a phase. The decoding time is already part of the process's CPU time; it is sent
            // separately so that the report can take it out.
            double decode = 0;
            {
                std::lock_guard lock(m);
                for (const auto& r : received) decode += r.decode_cpu_ms;
            }
            c.send(std::to_string(process_cpu_ms()) + " " + std::to_string(decode));
        } else if (*cmd == "dump") {
            std::lock_guard lock(m);
            for (const auto& r : received)
                c.send(std::to_string(r.seq) + " " + std::to_string(r.at_ns) + " " + std::to_string(r.bytes));
            // The number of frames is not announced, so the parent reads until this word.
            c.send("end");
        } else if (*cmd == "quit") {
            break;
        }
    }
    // The coroutine uses the locals of this function by reference. It has to be joined before they
    // go, which also leaves it time to send its goodbye.
    stop = true;
    (void)runtime.block_on([&]() -> asio::awaitable<void> { (void)co_await session.join(); });
}

// --- the controlled side, in this process ---

// Notes when each picture that was sent had been captured: the Nth picture
// the encoder made something of is the frame with sequence N (a picture the
// encoder skips to keep to its bitrate is not sent and takes no sequence).
class TimedBackend final : public remote::PlatformBackend {
public:
    explicit TimedBackend(remote::X11BackendConfig c) : inner_(std::move(c)) {}

    rt::Result<std::unique_ptr<remote::ScreenCapturer>, remote::CaptureError> open_capturer() const override {
        return inner_.open_capturer();
    }
    rt::Result<std::unique_ptr<video::VideoEncoder>, video::VideoError> open_encoder(
        std::uint32_t w, std::uint32_t h, std::uint32_t kbps, std::uint32_t fps) const override {
        auto e = inner_.open_encoder(w, h, kbps, fps);
        if (!e.ok()) return e;
        // The encoder is wrapped so that its results pass through Timed::encode. The wrapper keeps
        // a reference to this backend, which therefore has to outlive each encoder it opened.
        return std::unique_ptr<video::VideoEncoder>(new Timed(std::move(e).value(), *this));
    }
    rt::Result<std::unique_ptr<remote::InputInjector>, remote::InputError> open_input_injector() const override {
        return inner_.open_input_injector();
    }

    // Returns a copy under the lock, as the session may still be encoding and adding to the list.
    std::vector<std::int64_t> captures() const {
        std::lock_guard lock(m_);
        return captures_;
    }

private:
    class Timed final : public video::VideoEncoder {
    public:
        Timed(std::unique_ptr<video::VideoEncoder> inner, const TimedBackend& owner)
            : inner_(std::move(inner)), owner_(owner) {}
        video::VideoCodec codec() const override { return inner_->codec(); }
        std::string_view display_name() const override { return inner_->display_name(); }
        rt::Result<video::EncodedFrame, video::VideoError> encode(const video::CapturedFrame& frame,
                                                                  bool force_keyframe) override {
            auto e = inner_->encode(frame, force_keyframe);
            // Noted after encoding, because only then is it known whether the picture yields data.
            // Of pictures captured at 10, 43 and 76 ms with the second skipped, the list holds 10
            // and 76, for sequences 1 and 2. Noting the skipped one would shift each later frame
            // to a wrong capture time.
            if (e.ok() && !e->data.empty()) {
                std::lock_guard lock(owner_.m_);
                owner_.captures_.push_back(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(frame.captured_at.time_since_epoch()).count());
            }
            return e;
        }
        void set_rate(std::uint32_t kbps, std::uint32_t fps) override { inner_->set_rate(kbps, fps); }

    private:
        std::unique_ptr<video::VideoEncoder> inner_;
        const TimedBackend& owner_;
    };

    remote::X11Backend inner_;
    // Mutable because the open functions are const and the encoders hold the backend as const, yet
    // add to its list.
    mutable std::mutex m_;
    mutable std::vector<std::int64_t> captures_;
};

// CPU figures are what was used between start and end, except that own_cpu_ms holds the starting
// total until the measurement closes. "own" is the controlled side's process, "peer" the
// controller's, whose CPU includes its decoding.
struct Phase {
    std::string name;
    std::int64_t start_ns, end_ns;
    double own_cpu_ms, peer_cpu_ms, peer_decode_ms;
};

struct Ours {
    double fps = 0, kbit_s = 0, cpu_ms_per_frame = 0, latency_median = 0, latency_p99 = 0;
};

// Joins the two sides' records: capture times from this process, arrivals from the controller. A
// frame belongs to the phase in which it was captured, even if it arrived after the end. Captures
// without an arrival are left out, so the frame rate is that of delivered frames.
void report(const Phase& p, const std::vector<std::int64_t>& captures, const std::map<std::uint64_t, Received>& got,
            Ours* out) {
    std::vector<double> latency;
    std::size_t frames = 0, bytes = 0;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        // The end is exclusive, so a capture cannot count in two phases.
        if (captures[i] < p.start_ns || captures[i] >= p.end_ns) continue;
        // Sequences start at 1 and the list at 0: captures[0] belongs to sequence 1.
        auto it = got.find(i + 1);
        if (it == got.end()) continue;
        ++frames;
        bytes += it->second.bytes;
        latency.push_back(double(it->second.at_ns - captures[i]) / 1e6);
    }
    const double seconds = double(p.end_ns - p.start_ns) / 1e9;
    Ours o;
    o.fps = frames / seconds;
    // 7,500,000 bytes in 10 s give 6000 kbit/s. Only the frames' payload is counted, not what the
    // transport adds.
    o.kbit_s = bytes * 8.0 / seconds / 1000.0;
    // All CPU of the phase is spread over the delivered frames, so the cost of capturing and of
    // skipped pictures is in it. With no frame the figure is 0 instead of a division by zero.
    o.cpu_ms_per_frame = frames ? p.own_cpu_ms / frames : 0;
    o.latency_median = percentile(latency, 0.5);
    o.latency_p99 = percentile(latency, 0.99);
    std::printf("%-10s | %6.1f fps %8.0f kbit/s | capture->received %6.2f ms median %7.2f ms p99 | cpu/frame "
                "controlled %6.2f ms, controller %5.2f ms (+ decoding %5.2f ms)\n",
                p.name.c_str(), o.fps, o.kbit_s, o.latency_median, o.latency_p99, o.cpu_ms_per_frame,
                frames ? (p.peer_cpu_ms - p.peer_decode_ms) / frames : 0, frames ? p.peer_decode_ms / frames : 0);
    if (out) *out = o;
}

struct Reference {
    bool ran = false;
    double cpu_ms_per_frame = 0, kbit_s = 0, fps = 0;
};

// ffmpeg's x11grab and libx264 on the same display, pinned to the same core.
Reference ffmpeg_reference(const std::string& display, int cpu, int seconds) {
    Reference r;
    int out[2], err[2];
    if (pipe(out) || pipe(err)) return r;
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-progress", "pipe:2",
                                     "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-i", display,
                                     "-t", std::to_string(seconds), "-an", "-c:v", "libx264", "-preset", "ultrafast",
                                     "-tune", "zerolatency", "-threads", "1", "-b:v", std::to_string(KBPS) + "k",
                                     "-f", "h264", "pipe:1"};
    // Holds pointers into the strings of `args`, which must stay unchanged until execvp; the list
    // ends with a null pointer as exec demands.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        pin_to(cpu);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        execvp(argv[0], argv.data());
        // Reached only if the program could not be started; the status then counts as a failure
        // below.
        _exit(127);
    }
    // Without closing the parent's write ends the reads below would never see the end of the
    // output.
    close(out[1]);
    close(err[1]);
    std::size_t bytes = 0;
    // Both pipes are emptied at the same time. If one were read after the other, ffmpeg would
    // block as soon as the unread pipe was full, and neither would end.
    std::thread reader([&] {
        char buf[1 << 16];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) bytes += static_cast<std::size_t>(n);
    });
    std::string progress;
    {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0) progress.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    rusage usage{};
    // Gives the CPU time of this one child, so earlier children do not get into the figure.
    wait4(pid, &status, 0, &usage);
    reader.join();
    close(out[0]);
    close(err[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return r;
    long frames = 0;
    // Progress comes in repeated blocks with a running count, so the last match is the total:
    // "frame=30" and later "frame=300" give 300. Keys such as "dup_frames=" do not match because
    // of the s.
    for (std::size_t at = progress.find("frame="); at != std::string::npos; at = progress.find("frame=", at + 1))
        frames = std::atol(progress.c_str() + at + 6);
    if (frames <= 0) return r;
    const double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    r.ran = true;
    r.cpu_ms_per_frame = cpu_ms / double(frames);
    r.kbit_s = bytes * 8.0 / seconds / 1000.0;
    r.fps = double(frames) / seconds;
    return r;
}

bool have_program(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10, still_seconds = 30;
    bool with_ffmpeg = true;
    for (int i = 1; i < argc; ++i) {
        // Text that is no number reads as 0 and so becomes 2 seconds, which also keeps the later
        // divisions away from zero.
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--still-seconds") && i + 1 < argc)
            still_seconds = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-ffmpeg"))
            with_ffmpeg = false;
    }
    // A line sent to a child that has already ended then makes write fail instead of killing this
    // process.
    signal(SIGPIPE, SIG_IGN);
    std::string why_not;
    auto server = testsupport::XvfbServer::start("1920x1080x24", &why_not);
    if (!server) {
        std::printf("no Xvfb: %s\n", why_not.c_str());
        return 0;
    }
    // Both keys exist before the forks, so the controller has a copy of its own key and knows the
    // public key it has to expect when dialling.
    const auto controlled_key = identity::DeviceKey::generate();
    const auto controller_key = identity::DeviceKey::generate();

    // Children first: nothing of this process's runtime exists yet.
    pid_t painter_pid = 0, controller_pid = 0;
    Channel paint = fork_child([&](Channel& c) { painter(c, server->display()); }, painter_pid);
    Channel peer =
        fork_child([&](Channel& c) { controller(c, controller_key, controlled_key); }, controller_pid);

    // The children were forked before this and stay free to use other cores. The runtime's threads
    // start after it and inherit the limit; the core's number is kept to give ffmpeg the same one.
    const int core = sched_getcpu();
    pin_to(core);  // the controlled side gets one core, its runtime threads included
    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    auto backend = std::make_shared<TimedBackend>(
        remote::X11BackendConfig{server->display(), runtime.blocking_executor(), {}});

    auto session = runtime.spawn(
        [&]() -> asio::awaitable<rt::Result<void, session::SessionError>> {
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            asio::ip::udp::socket socket(ex, {asio::ip::make_address("127.0.0.1"), 0});
            auto ep = net::make_endpoint(std::move(socket), controlled_key, net::Timings{});
            if (!ep.ok()) co_return rt::err(session::SessionError::network(ep.error()));
            // Port 0 lets the system choose, so the number is known only now. This line releases
            // the controller, which waits for it before dialling.
            peer.send(std::to_string(ep.value()->local_address().port()));
            auto accepted = co_await net::accept_connection(ep.value());
            if (!accepted || !accepted->ok())
                co_return rt::err(session::SessionError::protocol("keine Verbindung"));
            // Nothing is sent on calls_tx, but it lives in this coroutine until the session
            // returns.
            auto [calls_tx, calls_rx] = rt::channel<session::CallSignal>(32);
            co_return co_await bench::run_view_only_session(std::move(*accepted).value(), backend,
                                                            controlled_key.public_key(), std::move(calls_rx));
        },
        "controlled");

    std::vector<Phase> phases;
    // Measures one content: switch the painter, let the change pass, read the counters, wait, read
    // them again. The controller is asked just before the start and just after the end, so its CPU
    // covers slightly more than the phase. A closed pipe reads as two zeros.
    auto measure = [&](const std::string& name, const char* content, int length) {
        paint.send(content);
        std::this_thread::sleep_for(1s);  // settle
        peer.send("cpu");
        std::istringstream before(peer.receive().value_or("0 0"));
        double peer_cpu0 = 0, peer_dec0 = 0;
        before >> peer_cpu0 >> peer_dec0;
        Phase p{name, now_ns(), 0, process_cpu_ms(), 0, 0};
        std::this_thread::sleep_for(std::chrono::seconds(length));
        p.end_ns = now_ns();
        p.own_cpu_ms = process_cpu_ms() - p.own_cpu_ms;
        peer.send("cpu");
        std::istringstream after(peer.receive().value_or("0 0"));
        double peer_cpu1 = 0, peer_dec1 = 0;
        after >> peer_cpu1 >> peer_dec1;
        p.peer_cpu_ms = peer_cpu1 - peer_cpu0;
        p.peer_decode_ms = peer_dec1 - peer_dec0;
        phases.push_back(p);
    };
    std::this_thread::sleep_for(2s);  // connect, approve, first keyframe
    // The order matters: the comparison with ffmpeg takes the first two results by index, and
    // "still" keeps the last scrolled picture on the screen.
    measure("typing", "typing", seconds);
    measure("scrolling", "scrolling", seconds);
    measure("still", "still", still_seconds);

    peer.send("dump");
    std::map<std::uint64_t, Received> got;
    while (auto line = peer.receive()) {
        if (*line == "end") break;
        std::istringstream in(*line);
        // The decoding time is not part of a dumped line and stays 0 here; the phases already
        // carry it as totals.
        Received r{};
        in >> r.seq >> r.at_ns >> r.bytes;
        got[r.seq] = r;
    }
    const auto captures = backend->captures();

    std::printf("controlled session end to end, 1080p, loopback, controlled side on one core, %u kbit/s cap\n", KBPS);
    std::vector<Ours> ours;
    for (const Phase& p : phases) {
        Ours o;
        report(p, captures, got, &o);
        ours.push_back(o);
        if (p.name == "still") {
            // Related to time and not to frames, as a still screen may send hardly any: 150 ms of
            // CPU in 30 s are 0.5 % of a core.
            const double seconds_still = double(p.end_ns - p.start_ns) / 1e9;
            std::printf("still screen: controlled side %.2f %% of a core over %.0f s, %.1f kbit/s\n",
                        100.0 * p.own_cpu_ms / (seconds_still * 1e3), seconds_still, o.kbit_s);
        }
    }

    paint.send("quit");
    peer.send("quit");
    // The controller has to be gone before ffmpeg is measured, so that it does not take CPU time
    // beside it.
    waitpid(controller_pid, nullptr, 0);

    if (with_ffmpeg && have_program("ffmpeg")) {
        std::printf("\nreference: ffmpeg -f x11grab, libx264 ultrafast/zerolatency, one thread, %u kbit/s, same core\n",
                    KBPS);
        // Same order as the first two phases, so that ours[i] is the result for the same content.
        const char* contents[] = {"typing", "scrolling"};
        for (int i = 0; i < 2; ++i) {
            // A painter of its own, as the first has ended.
            pid_t pid = 0;
            Channel again = fork_child([&](Channel& c) { painter(c, server->display()); }, pid);
            again.send(contents[i]);
            // Gives the new painter time to connect and draw before ffmpeg starts to grab.
            std::this_thread::sleep_for(500ms);
            Reference r = ffmpeg_reference(server->display(), core, seconds);
            // The painter is ended and waited for before the result is looked at, so a failed run
            // leaves none drawing into the next one.
            again.send("quit");
            waitpid(pid, nullptr, 0);
            if (!r.ran) {
                std::printf("%-10s | ffmpeg failed\n", contents[i]);
                continue;
            }
            // Below 1 means less than ffmpeg: 4 ms per frame against 8 ms prints 0.50.
            std::printf("%-10s | %6.1f fps %8.0f kbit/s, cpu/frame %6.2f ms | ours/ffmpeg: cpu per frame %.2f, "
                        "bitrate %.2f\n",
                        contents[i], r.fps, r.kbit_s, r.cpu_ms_per_frame, ours[i].cpu_ms_per_frame / r.cpu_ms_per_frame,
                        ours[i].kbit_s / r.kbit_s);
        }
    }
    waitpid(painter_pid, nullptr, 0);
    // The session's coroutine refers to locals of main, so the runtime's threads must have ended
    // before main returns.
    runtime.stop();
    runtime.join();
    return 0;
}

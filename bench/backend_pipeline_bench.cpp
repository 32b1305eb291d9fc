// Capture, conversion and encoding at 1080p on one core, with Debian's ffmpeg
// (libx264, ultrafast, zero latency, same bitrate, same pictures as raw BGRA
// through a pipe) side by side as the reference. Run by hand:
//
//   backend_pipeline_bench [--frames N] [--no-x264]
//
// Needs Xvfb for the capture figures and ffmpeg for the reference; each part
// is skipped with a note when its program is missing.

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#ifdef KESTAVON_BENCH_LIBYUV
#include <libyuv/convert.h>
#endif

#include "support/run.h"
#include "support/x11_test_client.h"
#include "support/xvfb_server.h"
#include "remote/x11/x11_backend.h"
#include "remote/x11/x11_connection.h"
#include "remote/x11/x11_screen_source.h"
#include "video/bgra_to_i420.h"
#include "video/openh264_encoder.h"
#include "support/h264_decoder.h"
#include "support/screen_content.h"

namespace {

using namespace kestavon;
using Clock = std::chrono::steady_clock;
using testsupport::ContentKind;
using testsupport::ScreenContent;

constexpr std::uint32_t W = 1920, H = 1080;
constexpr double FPS = 30.0;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of this thread: OpenH264 encodes on the calling thread alone here,
// so this is the encoder's cost whatever else the machine runs.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* name_of(ContentKind k) {
    switch (k) {
        case ContentKind::Static: return "static";
        case ContentKind::Typing: return "typing";
        case ContentKind::Scrolling: return "scrolling";
    }
    return "?";
}

void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// --- conversion ------------------------------------------------------------

void bench_conversion(int rounds) {
    ScreenContent content(ContentKind::Scrolling, W, H);
    const auto& bgra = content.next();
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    std::vector<double> ours;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        video::bgra_to_i420(bgra.data(), W * 4, W, H, y.data(), u.data(), v.data());
        ours.push_back(ms_since(t));
    }
    std::printf("conversion BGRA->I420 1080p: %.3f ms (median of %d)\n", median(ours), rounds);
#ifdef KESTAVON_BENCH_LIBYUV
    std::vector<double> yuv;
    std::vector<std::uint8_t> y2(W * H), u2(W * H / 4), v2(W * H / 4);
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        libyuv::ARGBToI420(bgra.data(), W * 4, y2.data(), W, u2.data(), W / 2, v2.data(), W / 2, W, H);
        yuv.push_back(ms_since(t));
    }
    std::size_t differ = 0;
    for (std::size_t i = 0; i < y.size(); ++i) differ += y[i] != y2[i];
    std::printf(
        "  libyuv ARGBToI420 for comparison: %.3f ms, but %.1f %% of luma bytes differ from the exact "
        "formula\n",
        median(yuv), 100.0 * double(differ) / double(y.size()));
#endif
}

// --- encoding, ours and the reference --------------------------------------

struct EncodeFigures {
    double ms_per_frame = 0;      // conversion + encode, mean wall time on the pinned core
    double cpu_ms_per_frame = 0;  // the same, CPU time of the encoding thread
    std::size_t bytes = 0;
    std::size_t bytes_after_first = 0;
    int keyframes = 0;
    double psnr_y = 0;  // mean over the decoded frames, luma
};

EncodeFigures encode_ours(ContentKind kind, std::uint32_t kbps, int frames) {
    auto opened = video::OpenH264Encoder::open(W, H, kbps, static_cast<std::uint32_t>(FPS));
    if (!opened) {
        std::printf("cannot open encoder: %s\n", opened.error().message().c_str());
        return {};
    }
    auto& enc = *opened.value();
    ScreenContent content(kind, W, H);
    testsupport::H264Decoder decoder;
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    EncodeFigures f;
    double total_ms = 0, total_cpu_ms = 0, psnr_sum = 0;
    int psnr_n = 0;
    for (int i = 0; i < frames; ++i) {
        const auto& bgra = content.next();
        video::CapturedFrame frame;
        frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
        frame.width = W;
        frame.height = H;
        auto t = Clock::now();
        double cpu = thread_cpu_ms();
        auto out = enc.encode(frame, false);
        total_cpu_ms += thread_cpu_ms() - cpu;
        total_ms += ms_since(t);
        if (!out) {
            std::printf("encode failed: %s\n", out.error().message().c_str());
            return {};
        }
        f.bytes += out->data.size();
        if (i > 0) f.bytes_after_first += out->data.size();
        f.keyframes += out->keyframe;
        // Quality, outside the timing; every frame goes through the decoder to keep its references whole.
        auto picture = decoder.decode(out->data);
        if (picture && i % 10 == 9) {
            video::bgra_to_i420(bgra.data(), W * 4, W, H, y.data(), u.data(), v.data());
            psnr_sum += testsupport::psnr(picture->y, y);
            ++psnr_n;
        }
    }
    f.ms_per_frame = total_ms / frames;
    f.cpu_ms_per_frame = total_cpu_ms / frames;
    f.psnr_y = psnr_n ? psnr_sum / psnr_n : 0;
    return f;
}

struct X264Figures {
    bool ran = false;
    double cpu_ms_per_frame = 0;
    double wall_ms_per_frame = 0;
    std::size_t bytes = 0;
};

X264Figures encode_x264(ContentKind kind, std::uint32_t kbps, int frames) {
    X264Figures f;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return f;
    std::string size = std::to_string(W) + "x" + std::to_string(H);
    std::string rate = std::to_string(kbps) + "k";
    std::vector<std::string> args = {
        "ffmpeg", "-hide_banner", "-loglevel", "error",   "-f",        "rawvideo", "-pix_fmt",
        "bgra",   "-s",           size,        "-r",      "30",        "-i",       "pipe:0",
        "-an",    "-c:v",         "libx264",   "-preset", "ultrafast", "-tune",    "zerolatency",
        "-b:v",   rate,           "-threads",  "1",       "-f",        "h264",     "pipe:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
    pid_t pid = fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof all, &all);  // its own core, not ours
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (pid < 0) return f;

    std::thread reader([&] {
        char buf[1 << 16];
        for (;;) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            f.bytes += static_cast<std::size_t>(n);
        }
    });
    ScreenContent content(kind, W, H);
    auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < frames && ok; ++i) {
        const auto& bgra = content.next();
        std::size_t done = 0;
        while (done < bgra.size()) {
            ssize_t n = write(in[1], bgra.data() + done, bgra.size() - done);
            if (n <= 0) {
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    close(in[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    reader.join();
    close(out[0]);
    double wall = ms_since(start);
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
    f.ran = true;
    double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    f.cpu_ms_per_frame = cpu_ms / frames;
    f.wall_ms_per_frame = wall / frames;
    return f;
}

bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void bench_encoding(int frames, bool with_x264) {
    std::printf(
        "\nencoding 1080p, %d frames at %.0f fps timestamps, one core (ours: conversion + OpenH264)\n",
        frames, FPS);
    std::printf("%-10s %6s | %7s %7s %7s %8s %8s %5s %4s | %8s %9s | %6s %8s\n", "content", "target",
                "wall ms", "cpu ms", "fps", "kbit/s", "kbit/s*", "PSNR", "IDR", "x264 fps", "x264 kb/s",
                "fps x", "bits/f x");
    for (ContentKind kind : {ContentKind::Static, ContentKind::Typing, ContentKind::Scrolling}) {
        for (std::uint32_t kbps : {1000u, 6000u, 20000u}) {
            EncodeFigures ours = encode_ours(kind, kbps, frames);
            const double seconds = frames / FPS;
            const double kbit_s = ours.bytes * 8.0 / seconds / 1000.0;
            const double steady = ours.bytes_after_first * 8.0 / ((frames - 1) / FPS) / 1000.0;
            const double our_fps = 1000.0 / ours.cpu_ms_per_frame;
            std::printf("%-10s %6u | %7.2f %7.2f %7.1f %8.0f %8.0f %5.1f %4d |", name_of(kind), kbps,
                        ours.ms_per_frame, ours.cpu_ms_per_frame, our_fps, kbit_s, steady, ours.psnr_y,
                        ours.keyframes);
            X264Figures ref;
            if (with_x264) ref = encode_x264(kind, kbps, frames);
            if (ref.ran) {
                const double x264_fps = 1000.0 / ref.cpu_ms_per_frame;
                const double x264_kbit = ref.bytes * 8.0 / seconds / 1000.0;
                std::printf(" %8.1f %9.0f | %6.2f %8.2f\n", x264_fps, x264_kbit, our_fps / x264_fps,
                            double(ours.bytes) / double(std::max<std::size_t>(ref.bytes, 1)));
            } else {
                std::printf(" %8s %9s | %6s %8s\n", "-", "-", "-", "-");
            }
            std::fflush(stdout);
        }
    }
    std::printf(
        "  wall/cpu ms: ours per frame (conversion + encode) on the one pinned core; fps from CPU time\n"
        "  x264 fps: from the CPU time of the whole ffmpeg process (which converts from BGRA too)\n"
        "  kbit/s*: without the first frame (the IDR)\n"
        "  fps x, bits/f x: ours divided by x264's\n");
}

// --- capture and the whole path --------------------------------------------


void bench_capture(const testsupport::XvfbServer* server, const std::string& why_not, int frames) {
    if (!server) {
        std::printf("\ncapture: skipped (%s)\n", why_not.c_str());
        return;
    }
    testsupport::TestClient client(server->display());
    ScreenContent typing(ContentKind::Typing, W, H);
    client.put_root(0, 0, W, H, typing.next());

    // The blocking grab alone: a changed screen (the server's shared-memory
    // copy; the picture is a view of that memory) and a still one (the change
    // hint answers). Then the grabbed picture's conversion, as the encoder
    // does it: grab + conversion is the capture side's cost per frame.
    auto connection = remote::x11::Connection::open(server->display());
    if (!connection) {
        std::printf("\ncapture: %s\n", connection.error().c_str());
        return;
    }
    auto source = remote::x11::X11ScreenSource::create(std::move(connection).value());
    if (!source) {
        std::printf("\ncapture: %s\n", source.error().c_str());
        return;
    }
    remote::GrabRequest request;
    request.rect = {0, 0, int(W), int(H)};
    std::vector<double> changed, still, grab_and_convert;
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    remote::Grab last;
    for (int i = 0; i < frames; ++i) {
        client.fill_root((i * 37) % 1800, 500, 16, 16, 0x100000u * (i % 15));
        auto t = Clock::now();
        auto g = source.value()->grab(request);
        changed.push_back(ms_since(t));
        if (!g) {
            std::printf("\ncapture: %s\n", g.error().c_str());
            return;
        }
        if (!g->identical)
            video::bgra_to_i420(g->bytes.data(), W * 4, W, H, y.data(), u.data(), v.data());
        grab_and_convert.push_back(ms_since(t));
        last = std::move(g).value();
        request.has_reference = true;
        request.reference = last.bytes;
        request.reference_generation = last.generation;
        t = Clock::now();
        auto s = source.value()->grab(request);
        still.push_back(ms_since(t));
        if (!s) {
            std::printf("\ncapture: %s\n", s.error().c_str());
            return;
        }
        if (!s->identical) std::printf("  (still screen was not recognised)\n");
    }
    std::printf("\ncapture 1080p (XShm %s, XDamage %s)\n",
                source.value()->uses_shared_memory() ? "on" : "off",
                source.value()->uses_damage() ? "on" : "off");
    std::printf("  changed screen: grab %.3f ms (median of %d)\n", median(changed), frames);
    std::printf("  changed screen: grab + conversion to I420 %.3f ms (median)\n", median(grab_and_convert));
    std::printf("  still screen:   %.3f ms per attempt\n", median(still));
    std::printf("  grab images held: %zu\n", source.value()->images_held());

    // The whole path for typing: capturer (blocking pool, one thread) and encoder.
    asio::io_context ctx;
    asio::thread_pool pool(1);
    remote::X11Backend backend({server->display(), pool.get_executor(), {}});
    auto capturer = backend.open_capturer();
    auto encoder = backend.open_encoder(W, H, 6000, 30);
    if (!capturer || !encoder) return;
    std::vector<double> capture_ms, convert_encode_ms;
    for (int i = 0; i < frames; ++i) {
        client.put_root(0, 0, W, H, typing.next());
        auto t = Clock::now();
        auto frame = testsupport::run(ctx, capturer.value()->next_frame());
        capture_ms.push_back(ms_since(t));
        if (!frame) return;
        t = Clock::now();
        auto out = encoder.value()->encode(*frame, false);
        convert_encode_ms.push_back(ms_since(t));
    }
    double cap = median(capture_ms), enc = median(convert_encode_ms);
    std::printf(
        "  capture->encode, typing, 6 Mbit/s: next_frame %.2f ms + encode %.2f ms = %.2f ms (%.1f fps)\n",
        cap, enc, cap + enc, 1000.0 / (cap + enc));
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 90;
    bool with_x264 = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-x264"))
            with_x264 = false;
    }
    if (with_x264 && !have_program("ffmpeg")) {
        std::printf("ffmpeg not found: no reference figures\n");
        with_x264 = false;
    }
    signal(SIGPIPE, SIG_IGN);
    // Xvfb starts before the pinning: its work is the display server's; this process runs on one core.
    std::string why_not;
    auto server = testsupport::XvfbServer::start("1920x1080x24", &why_not);
    pin_to_one_core();
    bench_capture(server.get(), why_not, std::min(frames, 60));
    bench_conversion(50);
    bench_encoding(frames, with_x264);
    return 0;
}

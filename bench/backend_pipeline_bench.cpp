// Capture, conversion and encoding at 1080p on one core, with libx264
// (ultrafast, zero latency, one thread, same bitrate) side by side as the
// reference: linked in, fed the same I420 pictures on the same thread, both
// timed by the thread's CPU time and both decoded back for their quality.
// Run by hand:
//
//   backend_pipeline_bench [--frames N] [--no-x264]
//
// Needs Xvfb for the capture figures; skipped with a note when missing.

#include <time.h>
#include <algorithm>
#include <optional>
#include <span>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#ifdef KESTAVON_BENCH_LIBYUV
#include <libyuv/convert.h>
#endif

#include "remote/x11/x11_backend.h"
#include "remote/x11/x11_connection.h"
#include "remote/x11/x11_screen_source.h"
#include "support/general/run.h"
#include "support/remote/x11_test_client.h"
#include "support/remote/xvfb_server.h"
#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"
#include "video/bgra_to_i420.h"
#include "video/openh264_encoder.h"
#include "x264_reference.h"

namespace {

using namespace kestavon;
using Clock = std::chrono::steady_clock;
using testsupport::ContentKind;
using testsupport::ScreenContent;

// Both sides are even, so the half-size chroma planes of I420 come out whole: 2,073,600 luma bytes
// and 518,400 bytes for each of U and V.
constexpr std::uint32_t W = 1920, H = 1080;
constexpr double FPS = 30.0;

// Wall time, for work that partly happens outside the calling thread, such as a grab answered by
// the display server or run on the pool. The encoder comparison uses thread_cpu_ms instead.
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

// Sorts its own copy. With an even count it returns the upper of the two middle values: 50 samples
// give element 25. No samples give 0.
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
        case ContentKind::Moving: return "moving";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is added without a name.
    return "?";
}

// Fixes the calling thread to the core it is on now. Threads it creates later inherit the mask, so
// the capture pool shares this core with the encoder, while processes started earlier keep their
// freedom.
void pin_to_one_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// --- conversion ------------------------------------------------------------

void bench_conversion(int rounds) {
    ScreenContent content(ContentKind::Scrolling, W, H);
    // One picture is fetched and then converted in each round, so after the first round the source
    // is probably in the cache. bench_capture measures the same conversion on freshly grabbed
    // pictures.
    const auto& bgra = content.next();
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    std::vector<double> ours;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        video::bgra_to_i420(bgra.data(), W * 4, W, H, y.data(), u.data(), v.data());
        ours.push_back(ms_since(t));
    }
    std::printf("conversion BGRA->I420 1080p, one picture again and again (cached): %.3f ms (median of %d)\n",
                median(ours), rounds);
#ifdef KESTAVON_BENCH_LIBYUV
    std::vector<double> yuv;
    std::vector<std::uint8_t> y2(W * H), u2(W * H / 4), v2(W * H / 4);
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        libyuv::ARGBToI420(bgra.data(), W * 4, y2.data(), W, u2.data(), W / 2, v2.data(), W / 2, W, H);
        yuv.push_back(ms_since(t));
    }
    // Compares the luma planes left by the last round of each converter, byte by byte. The
    // comparison adds 1 for each differing byte, and the share is taken of W * H bytes.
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
    double cpu_ms_per_frame = 0;  // conversion + encode, CPU time of the encoding thread
    std::size_t bytes = 0;
    std::size_t bytes_after_first = 0;
    int keyframes = 0;
    double psnr_sum = 0;  // luma, over the decoded frames looked at
    int psnr_n = 0;

    // Pictures are compared only at frame indexes 9, 19, 29 and so on, so a run of fewer than ten
    // frames has none and yields 0 instead of dividing by zero.
    double psnr_y() const { return psnr_n ? psnr_sum / psnr_n : 0; }
    // Uses the nominal duration at FPS, not the time the encoding took: 90 frames stand for 3 s,
    // so 750,000 bytes give 2000 kbit/s.
    double kbit_s(int frames) const { return bytes * 8.0 / (frames / FPS) / 1000.0; }
    // Leaves out the first frame in both bytes and time. It needs at least two frames, since one
    // would make the duration zero; main enforces that minimum.
    double steady_kbit_s(int frames) const { return bytes_after_first * 8.0 / ((frames - 1) / FPS) / 1000.0; }

    // `keyframe` is a bool added as 0 or 1. The x264 side passes false throughout, so its keyframe
    // count stays 0 and the table has no column for it.
    void count(std::span<const std::uint8_t> au, bool first, bool keyframe) {
        bytes += au.size();
        if (!first) bytes_after_first += au.size();
        keyframes += keyframe;
    }
    // Every frame goes through the decoder to keep its references whole;
    // every tenth is compared with the source.
    void judge(testsupport::H264Decoder& decoder, std::span<const std::uint8_t> au, int i,
               std::span<const std::uint8_t> source_y) {
        // Decoding comes before the test of i, because later pictures may be predicted from this
        // one; skipping the others would spoil the compared ones. No picture from the decoder
        // means no sample, so psnr_n counts real comparisons only.
        auto picture = decoder.decode(au);
        if (picture && i % 10 == 9) {
            psnr_sum += testsupport::psnr(picture->y, source_y);
            ++psnr_n;
        }
    }
};

struct EncodePair {
    EncodeFigures ours, x264;
    bool x264_ran = false;
};

// Ours (OpenH264 behind the encoder interface, which converts BGRA itself)
// and libx264 on the same pictures, frame by frame on this thread. x264 is
// charged the same conversion, done by our converter on the same fresh
// picture, so both figures are conversion + encode.
EncodePair encode_both(ContentKind kind, std::uint32_t kbps, int frames, bool with_x264) {
    EncodePair r;
    // The encoder gets the same size, target bitrate and frame rate as the reference below; a
    // change to one must be made to both or the ratios mean nothing.
    auto opened = video::OpenH264Encoder::open(W, H, kbps, static_cast<std::uint32_t>(FPS));
    if (!opened) {
        std::printf("cannot open encoder: %s\n", opened.error().message().c_str());
        return r;
    }
    auto& ours = *opened.value();
    std::optional<bench::X264Reference> x264;
    // Built only on request; the empty optional then also decides whether the loop encodes with
    // x264 and what x264_ran reports.
    if (with_x264) x264.emplace(W, H, kbps, static_cast<std::uint32_t>(FPS));
    ScreenContent content(kind, W, H);
    // One decoder per stream: each keeps the reference pictures of its own encoder, and mixing the
    // two streams would break both.
    testsupport::H264Decoder our_decoder, x264_decoder;
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    double our_cpu = 0, x264_cpu = 0;
    for (int i = 0; i < frames; ++i) {
        const auto& bgra = content.next();
        video::CapturedFrame frame;
        // The copy is made before the CPU clock is read, so neither encoder is charged for it.
        frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(bgra));
        frame.width = W;
        frame.height = H;
        double cpu = thread_cpu_ms();
        auto out = ours.encode(frame, false);
        our_cpu += thread_cpu_ms() - cpu;
        if (!out) {
            std::printf("encode failed: %s\n", out.error().message().c_str());
            return r;
        }
        cpu = thread_cpu_ms();
        // Must run before both judge calls: the encoder keeps its own conversion to itself, so y
        // is filled here. It serves as the quality source for both streams and, with u and v, as
        // x264's input.
        video::bgra_to_i420(bgra.data(), W * 4, W, H, y.data(), u.data(), v.data());
        const double conversion = thread_cpu_ms() - cpu;
        r.ours.count(out->data, i == 0, out->keyframe);
        r.ours.judge(our_decoder, out->data, i, y);
        if (x264) {
            cpu = thread_cpu_ms();
            std::vector<std::uint8_t> au = x264->encode(y, u, v);
            // Adds the conversion measured once above to the encode time. With 1 ms of conversion
            // and 5 ms of encoding, x264 is charged 6 ms, which matches what our encoder's single
            // call covers.
            x264_cpu += conversion + (thread_cpu_ms() - cpu);
            r.x264.count(au, i == 0, false);
            r.x264.judge(x264_decoder, au, i, y);
        }
    }
    r.ours.cpu_ms_per_frame = our_cpu / frames;
    r.x264.cpu_ms_per_frame = x264_cpu / frames;
    r.x264_ran = x264.has_value();
    return r;
}

void bench_encoding(int frames, bool with_x264) {
    std::printf("\nencoding 1080p, %d frames at %.0f fps timestamps, one core, CPU time of this thread\n", frames,
                FPS);
    std::printf("%-10s %6s | %7s %6s %8s %8s %5s %4s | %7s %6s %8s %5s | %6s %6s\n", "content", "target",
                "cpu ms", "fps", "kbit/s", "kbit/s*", "PSNR", "IDR", "x264 ms", "fps", "kbit/s", "PSNR",
                "cpu x", "bits x");
    std::vector<double> cpu_ratios;
    for (ContentKind kind : {ContentKind::Static, ContentKind::Typing, ContentKind::Scrolling}) {
        // Three bitrates for each of three contents make nine rows, and as many CPU ratios when
        // x264 runs; their median is then the fifth smallest.
        for (std::uint32_t kbps : {1000u, 6000u, 20000u}) {
            EncodePair r = encode_both(kind, kbps, frames, with_x264);
            const EncodeFigures& o = r.ours;
            std::printf("%-10s %6u | %7.2f %6.1f %8.0f %8.0f %5.1f %4d |", name_of(kind), kbps, o.cpu_ms_per_frame,
                        1000.0 / o.cpu_ms_per_frame, o.kbit_s(frames), o.steady_kbit_s(frames), o.psnr_y(),
                        o.keyframes);
            if (r.x264_ran) {
                const EncodeFigures& x = r.x264;
                // Below 1 means our encoder used less CPU time than x264: 4 ms against 5 ms gives
                // 0.80. The bits ratio in the same row reads the same way, with its divisor held
                // at 1 or more.
                const double cpu_ratio = o.cpu_ms_per_frame / x.cpu_ms_per_frame;
                cpu_ratios.push_back(cpu_ratio);
                std::printf(" %7.2f %6.1f %8.0f %5.1f | %6.2f %6.2f\n", x.cpu_ms_per_frame,
                            1000.0 / x.cpu_ms_per_frame, x.kbit_s(frames), x.psnr_y(), cpu_ratio,
                            double(o.bytes) / double(std::max<std::size_t>(x.bytes, 1)));
            } else {
                // Dashes fill the same columns, so rows keep their width when x264 was left out.
                std::printf(" %7s %6s %8s %5s | %6s %6s\n", "-", "-", "-", "-", "-", "-");
            }
            // A row takes a whole encoding run, so it is flushed at once to show progress even
            // when the output goes to a pipe or a file.
            std::fflush(stdout);
        }
    }
    // min_element and max_element must not be dereferenced on an empty vector, which is what a run
    // without x264 leaves.
    if (!cpu_ratios.empty())
        std::printf("  ours / x264 CPU per frame: median %.2f, from %.2f to %.2f\n", median(cpu_ratios),
                    *std::min_element(cpu_ratios.begin(), cpu_ratios.end()),
                    *std::max_element(cpu_ratios.begin(), cpu_ratios.end()));
    std::printf(
        "  cpu ms: conversion + encode per frame, both with our exact BGRA->I420 conversion\n"
        "  kbit/s*: without the first frame (the IDR); PSNR: luma, decoded back with OpenH264's decoder\n"
        "  cpu x, bits x: ours divided by x264's\n");
}

// --- capture and the whole path --------------------------------------------


void bench_capture(const testsupport::XvfbServer* server, const std::string& why_not, int frames) {
    // `server` is null when Xvfb did not start, and `why_not` then carries the reason. Only the
    // capture figures are lost; main goes on with conversion and encoding.
    if (!server) {
        std::printf("\ncapture: skipped (%s)\n", why_not.c_str());
        return;
    }
    testsupport::TestClient client(server->display());
    ScreenContent typing(ContentKind::Typing, W, H);
    // Gives the screen real content before the first grab; the loop below then changes only a
    // small square of it.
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
    // Kept across iterations: the first grab has no reference, while later ones carry the previous
    // picture and its generation, so the source can tell whether anything changed.
    remote::GrabRequest request;
    request.rect = {0, 0, int(W), int(H)};
    std::vector<double> changed, still, grab_and_convert, convert_fresh;
    std::vector<std::uint8_t> y(W * H), u(W * H / 4), v(W * H / 4);
    // Lives outside the loop because the request refers to its picture in the next iteration as
    // well.
    remote::Grab last;
    for (int i = 0; i < frames; ++i) {
        // The square moves and changes colour each round, so the next grab has something new to
        // see. x stays below 1800, which with a width of 16 ends at 1815 at most, inside the 1920
        // pixels.
        client.fill_root((i * 37) % 1800, 500, 16, 16, 0x100000u * (i % 15));
        auto t = Clock::now();
        auto g = source.value()->grab(request);
        changed.push_back(ms_since(t));
        if (!g) {
            std::printf("\ncapture: %s\n", g.error().c_str());
            return;
        }
        const auto converting = Clock::now();
        // A grab reported as identical needs no new conversion. Such a round still adds its
        // near-zero time to convert_fresh.
        if (!g->identical)
            video::bgra_to_i420(g->bytes.data(), W * 4, W, H, y.data(), u.data(), v.data());
        convert_fresh.push_back(ms_since(converting));
        // Measured from the start of the grab, so it spans both steps of the same round. Its
        // median need not equal the sum of the two separate medians.
        grab_and_convert.push_back(ms_since(t));
        last = std::move(g).value();
        // The picture just grabbed becomes the reference and nothing is drawn before the next
        // grab, so that grab should answer identical. Bytes and generation must come from the same
        // grab.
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
        // Without this note, a full copy of an unchanged screen would pass unnoticed as a slow
        // still figure.
        if (!s->identical) std::printf("  (still screen was not recognised)\n");
    }
    std::printf("\ncapture 1080p (XShm %s, XDamage %s)\n",
                source.value()->uses_shared_memory() ? "on" : "off",
                source.value()->uses_damage() ? "on" : "off");
    std::printf("  changed screen: grab %.3f ms (median of %d)\n", median(changed), frames);
    std::printf("  changed screen: grab + conversion to I420 %.3f ms (median)\n", median(grab_and_convert));
    std::printf("  conversion of the freshly grabbed picture alone: %.3f ms (median)\n", median(convert_fresh));
    std::printf("  still screen:   %.3f ms per attempt\n", median(still));
    std::printf("  grab images held: %zu\n", source.value()->images_held());

    // The whole path for typing: capturer (blocking pool, one thread) and encoder.
    asio::io_context ctx;
    // A single thread takes the blocking grabs, while this thread drives ctx until the frame
    // arrives. The pool is declared before the backend that holds its executor, so it is destroyed
    // after it.
    asio::thread_pool pool(1);
    remote::X11Backend backend({server->display(), pool.get_executor(), {}});
    auto capturer = backend.open_capturer();
    auto encoder = backend.open_encoder(W, H, 6000, 30);
    if (!capturer || !encoder) return;
    std::vector<double> capture_ms, convert_encode_ms;
    for (int i = 0; i < frames; ++i) {
        // Drawn before the clock starts, so drawing is not counted by this thread; each round
        // shows the next typing picture, which gives the capturer a change to deliver.
        client.put_root(0, 0, W, H, typing.next());
        auto t = Clock::now();
        // Timed by wall clock because the grab runs on the pool's thread. The figure includes the
        // hop there and back and any wait inside next_frame, unlike the bare grab above.
        auto frame = testsupport::run(ctx, capturer.value()->next_frame());
        capture_ms.push_back(ms_since(t));
        if (!frame) return;
        t = Clock::now();
        auto out = encoder.value()->encode(*frame, false);
        convert_encode_ms.push_back(ms_since(t));
    }
    // The printed rate treats capture and encode as strictly one after the other: 4 ms and 6 ms
    // make 10 ms, or 100 fps.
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
        // The bound on i keeps a final --frames without a value from reading past the arguments;
        // it is then ignored. Values below 2, and text that is no number, become 2.
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-x264"))
            with_x264 = false;
    }
    // With the signal ignored, writing to a closed pipe or socket returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    // Xvfb starts before the pinning: its work is the display server's; this process runs on one core.
    std::string why_not;
    auto server = testsupport::XvfbServer::start("1920x1080x24", &why_not);
    pin_to_one_core();
    // Capture is held to 60 frames even when more were asked for; the encoding runs use the full
    // number.
    bench_capture(server.get(), why_not, std::min(frames, 60));
    bench_conversion(50);
    bench_encoding(frames, with_x264);
    return 0;
}

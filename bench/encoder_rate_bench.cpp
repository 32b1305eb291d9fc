// How closely the H.264 encoder spends the bitrate it is given, on pictures
// offered 30 times a second with real capture times (a little jitter), for
// a table of targets and ways of setting the library up: the frame rate it
// is told (60, as the rate control's cap usually says, or the rate the
// pictures really come at), time stamps 0 or the capture times, its rate
// control modes, its own frame skipping on or off; and our encoder as the
// streaming task uses it. Also the smallest pictures the library makes (QP
// held at 51) and a sweep of rate changes through our encoder (achieved
// bitrate and keyframes per step). Prints per line: achieved kbit/s after
// the first second and its ratio to the target, pictures skipped, keyframes,
// predicted-picture sizes, the QP the library chose, luma PSNR, the CPU
// time of a picture's encoding (more bits cost more of it). Asserts
// nothing. Run by hand:
//
//   encoder_rate_bench [--frames N] [--sizes 720p,1080p] [--targets 800,1500,3000,6000,8000]
//                      [--content moving|scrolling|typing] [--source mandelbrot|panning] [--jobs N]
//                      [--no-sweep]
//                      [--no-qp] [--speed [--only TEXT]]
//
// --source mandelbrot takes the pictures from ffmpeg's mandelbrot source
// (what slow_link_bench shows), --source panning viewer_bench's panned
// picture, instead of the synthetic moving pictures. --speed measures only
// how fast set-ups of the library encode (threads, slices, complexity),
// --only TEXT those whose name holds TEXT.

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include <wels/codec_api.h>

#include "bench_helpers.h"
#include "panorama.h"
#include "support/video/h264_decoder.h"
#include "support/video/screen_content.h"
#include "video/bgra_to_i420.h"
#include "video/openh264_encoder.h"
#include "video/openh264_params.h"

namespace {

using namespace kestavon;
using testsupport::ContentKind;
using testsupport::ScreenContent;

constexpr double FPS = 30.0;

// CPU time of this thread: each lane encodes on one thread at a time.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::uint32_t hash(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    v ^= v >> 16;
    return v;
}

// Capture time of picture i in microseconds: 30 a second, each up to 4 ms
// early or late, as a capturer's grabs are.
// Appends every layer's NAL units of one encoded picture to `au`.
void append_access_unit(const SFrameBSInfo& info, std::vector<std::uint8_t>& au) {
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        std::size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n) bytes += std::size_t(layer.pNalLengthInByte[n]);
        au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
}

std::int64_t capture_us(int i) {
    const std::int64_t jitter = std::int64_t(hash(std::uint32_t(i) * 2654435761u) % 8001) - 4000;
    return std::llround(i * 1e6 / FPS) + (i > 0 ? jitter : 0);
}

// --- the pictures ---------------------------------------------------------

struct Picture {
    std::vector<std::uint8_t> bgra, y, u, v;
};

class Source {
public:
    virtual ~Source() = default;
    // Fills `p` with the next picture; false when there is none.
    virtual bool next(Picture& p) = 0;
};

class SyntheticSource final : public Source {
public:
    SyntheticSource(ContentKind kind, std::uint32_t w, std::uint32_t h) : content_(kind, w, h) {}
    bool next(Picture& p) override {
        p.bgra = content_.next();
        return true;
    }

private:
    ScreenContent content_;
};

// ffmpeg's mandelbrot source as raw BGRA through a pipe.
class MandelbrotSource final : public Source {
public:
    MandelbrotSource(std::uint32_t w, std::uint32_t h) : bytes_(std::size_t{w} * h * 4) {
        const std::string command = "ffmpeg -v error -f lavfi -i mandelbrot=size=" + std::to_string(w) + "x" +
                                    std::to_string(h) + ":rate=30 -pix_fmt bgra -f rawvideo - 2>/dev/null";
        pipe_ = popen(command.c_str(), "r");
    }
    ~MandelbrotSource() override {
        if (pipe_) pclose(pipe_);
    }
    bool next(Picture& p) override {
        if (!pipe_) return false;
        p.bgra.resize(bytes_);
        return std::fread(p.bgra.data(), 1, bytes_, pipe_) == bytes_;
    }

private:
    std::size_t bytes_;
    FILE* pipe_ = nullptr;
};

// The picture viewer_bench pans across its 1080p screen, scaled to the size
// asked, moving as there: a copy of rows, which motion search finds.
class PanningSource final : public Source {
public:
    PanningSource(std::uint32_t w, std::uint32_t h)
        : w_(w), h_(h), wide_(bench::panorama(int(2 * w), int(h))) {}
    bool next(Picture& p) override {
        p.bgra.resize(std::size_t{w_} * h_ * 4);
        const std::size_t offset = (n_++ * bench::PANORAMA_STEP) % w_;
        for (std::uint32_t y = 0; y < h_; ++y)
            std::memcpy(&p.bgra[std::size_t{y} * w_ * 4], &wide_[std::size_t{y} * 2 * w_ + offset],
                        std::size_t{w_} * 4);
        return true;
    }

private:
    std::uint32_t w_, h_;
    std::vector<std::uint32_t> wide_;
    std::size_t n_ = 0;
};

// --- one encoder under test -------------------------------------------------

struct Variant {
    std::string name;
    RC_MODES mode = RC_QUALITY_MODE;
    float told_fps = 60;  // the frame rate the library is told
    bool real_timestamps = false;
    bool frame_skip = false;
    bool qp51 = false;  // QP held at 51: the smallest pictures the library makes
    bool ours = false;  // through OpenH264Encoder, set_rate(kbps, 60), capture times on the pictures
};

struct Lane {
    Variant variant;
    std::uint32_t kbps = 0;
    std::uint32_t w = 0, h = 0;
    ISVCEncoder* library = nullptr;
    std::unique_ptr<video::OpenH264Encoder> ours;
    testsupport::H264Decoder decoder;
    std::string failure;

    std::size_t steady_bytes = 0;
    int steady_pictures = 0, skipped = 0, keyframes = 0;
    std::vector<std::size_t> p_sizes;
    std::vector<int> qps;
    double psnr_sum = 0;
    int psnr_n = 0;
    int last_qp = -1;
    double cpu_ms = 0;  // encoding alone (ours: with its conversion), after the first second

    Lane(Variant v, std::uint32_t kbps_, std::uint32_t w_, std::uint32_t h_)
        : variant(std::move(v)), kbps(kbps_), w(w_), h(h_) {}
    Lane(const Lane&) = delete;
    ~Lane() {
        if (library) {
            library->Uninitialize();
            WelsDestroySVCEncoder(library);
        }
    }

    static void trace(void* context, int, const char* message) {
        // "[Rc]Layer 0: Frame timestamp = ..., encoding_qp = N, ..." once per picture.
        if (const char* at = std::strstr(message, "encoding_qp = "))
            static_cast<Lane*>(context)->last_qp = std::atoi(at + std::strlen("encoding_qp = "));
    }

    bool open(bool with_qp) {
        if (variant.ours) {
            auto opened = video::OpenH264Encoder::open(w, h, kbps, 60);
            if (!opened) {
                failure = opened.error().message();
                return false;
            }
            ours = std::move(opened).value();
            return true;
        }
        if (WelsCreateSVCEncoder(&library) != 0 || !library) {
            failure = "WelsCreateSVCEncoder";
            return false;
        }
        int quiet = WELS_LOG_QUIET;
        library->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt defaults{};
        library->GetDefaultParams(&defaults);
        SEncParamExt p = video::openh264_params(defaults, w, h, kbps, 60);
        p.fMaxFrameRate = p.sSpatialLayers[0].fFrameRate = variant.told_fps;
        p.iRCMode = variant.mode;
        p.bEnableFrameSkip = variant.frame_skip;
        if (variant.qp51) p.iMinQp = p.iMaxQp = 51;
        if (int rc = library->InitializeExt(&p); rc != 0) {
            failure = "InitializeExt " + std::to_string(rc);
            return false;
        }
        int format = videoFormatI420;
        library->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        if (with_qp) {
            WelsTraceCallback callback = &Lane::trace;
            void* context = this;
            library->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &callback);
            library->SetOption(ENCODER_OPTION_TRACE_CALLBACK_CONTEXT, &context);
            int debug = WELS_LOG_DEBUG;
            library->SetOption(ENCODER_OPTION_TRACE_LEVEL, &debug);
        }
        return true;
    }

    void encode(const Picture& pic, int i, int steady_from) {
        if (!failure.empty()) return;
        std::vector<std::uint8_t> au;
        bool keyframe = false;
        last_qp = -1;
        const double cpu_start = thread_cpu_ms();
        if (ours) {
            video::CapturedFrame frame;
            frame.captured_at = std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                                std::chrono::microseconds(capture_us(i));
            frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(pic.bgra));
            frame.width = w;
            frame.height = h;
            auto out = ours->encode(frame, false);
            if (i >= steady_from) cpu_ms += thread_cpu_ms() - cpu_start;
            if (!out) {
                failure = out.error().message();
                return;
            }
            au.assign(out->data.data(), out->data.data() + out->data.size());
            keyframe = out->keyframe;
        } else {
            SSourcePicture src{};
            src.iColorFormat = videoFormatI420;
            src.iPicWidth = int(w);
            src.iPicHeight = int(h);
            src.iStride[0] = int(w);
            src.iStride[1] = src.iStride[2] = int(w / 2);
            src.pData[0] = const_cast<std::uint8_t*>(pic.y.data());
            src.pData[1] = const_cast<std::uint8_t*>(pic.u.data());
            src.pData[2] = const_cast<std::uint8_t*>(pic.v.data());
            src.uiTimeStamp = variant.real_timestamps ? capture_us(i) / 1000 : 0;
            SFrameBSInfo info{};
            const int rc = library->EncodeFrame(&src, &info);
            if (i >= steady_from) cpu_ms += thread_cpu_ms() - cpu_start;
            if (rc != 0) {
                failure = "EncodeFrame " + std::to_string(rc);
                return;
            }
            append_access_unit(info, au);
            keyframe = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
        }
        if (au.empty()) {
            ++skipped;
            return;
        }
        keyframes += keyframe;
        if (i >= steady_from) {
            steady_bytes += au.size();
            ++steady_pictures;
            if (!keyframe) p_sizes.push_back(au.size());
            if (last_qp >= 0) qps.push_back(last_qp);
        }
        auto decoded = decoder.decode(au);
        if (decoded && i % 10 == 9) {
            psnr_sum += testsupport::psnr(decoded->y, pic.y);
            ++psnr_n;
        }
    }
};

struct Size {
    std::string name;
    std::uint32_t w, h;
};

std::vector<Variant> variants() {
    std::vector<Variant> v;
    v.push_back({"quality, told 60, ts 0", RC_QUALITY_MODE, 60, false, false});
    v.push_back({"quality, told 60, ts real", RC_QUALITY_MODE, 60, true, false});
    v.push_back({"quality, told 30, ts 0", RC_QUALITY_MODE, 30, false, false});
    v.push_back({"quality, told 30, ts real", RC_QUALITY_MODE, 30, true, false});
    v.push_back({"bitrate, told 30, ts real", RC_BITRATE_MODE, 30, true, false});
    v.push_back({"timestamp, told 30, ts real", RC_TIMESTAMP_MODE, 30, true, false});
    v.push_back({"quality, told 30, ts real, skip", RC_QUALITY_MODE, 30, true, true});
    v.push_back({"bitrate, told 30, ts real, skip", RC_BITRATE_MODE, 30, true, true});
    v.push_back({"timestamp, told 30, ts real, skip", RC_TIMESTAMP_MODE, 30, true, true});
    Variant ours;
    ours.name = "ours: set_rate(kbps, 60)";
    ours.ours = true;
    v.push_back(ours);
    return v;
}

std::unique_ptr<Source> make_source(const std::string& source, ContentKind kind, const Size& s) {
    if (source == "mandelbrot") return std::make_unique<MandelbrotSource>(s.w, s.h);
    if (source == "panning") return std::make_unique<PanningSource>(s.w, s.h);
    return std::make_unique<SyntheticSource>(kind, s.w, s.h);
}

// Every lane encodes the same pictures; the lanes are spread over `jobs`
// threads, which wait for each picture at a barrier.
void run_lanes(std::vector<std::unique_ptr<Lane>>& lanes, Source& source, const Size& s, int frames, int jobs,
               bool with_qp) {
    for (auto& l : lanes) l->open(with_qp);
    Picture pic;
    pic.y.resize(std::size_t{s.w} * s.h);
    pic.u.resize(pic.y.size() / 4);
    pic.v.resize(pic.y.size() / 4);
    const int steady_from = int(FPS);
    int frame = 0;
    bool more = true;
    const auto produce = [&]() noexcept {
        more = frame < frames && source.next(pic);
        if (more)
            video::bgra_to_i420(pic.bgra.data(), std::size_t{s.w} * 4, s.w, s.h, pic.y.data(), pic.u.data(),
                                pic.v.data());
    };
    produce();
    std::barrier sync(jobs, [&]() noexcept {
        ++frame;
        produce();
    });
    std::vector<std::thread> threads;
    for (int j = 0; j < jobs; ++j)
        threads.emplace_back([&, j] {
            while (more) {
                const int i = frame;
                for (std::size_t k = std::size_t(j); k < lanes.size(); k += std::size_t(jobs))
                    lanes[k]->encode(pic, i, steady_from);
                sync.arrive_and_wait();
            }
        });
    for (auto& t : threads) t.join();
    if (frame < frames) std::printf("  (the source ended after %d pictures)\n", frame);
}

void print_lane(const Lane& l, int frames) {
    if (!l.failure.empty()) {
        std::printf("%-34s %6u | failed: %s\n", l.variant.name.c_str(), l.kbps, l.failure.c_str());
        return;
    }
    const double seconds = (frames - FPS) / FPS;
    const double kbit_s = double(l.steady_bytes) * 8.0 / seconds / 1000.0;
    std::printf("%-34s %6u | %7.0f %5.2f | %4d %4d %3d | %7zu %7zu %7zu |", l.variant.name.c_str(), l.kbps,
                kbit_s, kbit_s / l.kbps, l.steady_pictures, l.skipped, l.keyframes,
                bench::at_fraction(l.p_sizes, 0.0), bench::at_fraction(l.p_sizes, 0.5), bench::at_fraction(l.p_sizes, 1.0));
    if (l.qps.empty())
        std::printf(" %3s %3s %3s |", "-", "-", "-");
    else
        std::printf(" %3d %3d %3d |", bench::at_fraction(l.qps, 0.0), bench::at_fraction(l.qps, 0.5),
                    bench::at_fraction(l.qps, 1.0));
    std::printf(" %5.1f | %5.2f\n", l.psnr_n ? l.psnr_sum / l.psnr_n : 0.0,
                l.cpu_ms / std::max(1, frames - int(FPS)));
}

void bench_targets(const Size& s, const std::vector<std::uint32_t>& targets, const std::string& source_name,
                   ContentKind kind, int frames, int jobs, bool with_qp) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (const Variant& v : variants())
        for (std::uint32_t kbps : targets) lanes.push_back(std::make_unique<Lane>(v, kbps, s.w, s.h));
    Variant floor;
    floor.name = "QP 51 (the floor), told 30";
    floor.told_fps = 30;
    floor.qp51 = true;
    lanes.push_back(std::make_unique<Lane>(floor, targets.front(), s.w, s.h));

    auto source = make_source(source_name, kind, s);
    const auto start = std::chrono::steady_clock::now();
    run_lanes(lanes, *source, s, frames, jobs, with_qp);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("\n%s, %d pictures at 30/s (%s), figures after the first second; %.0f s\n", s.name.c_str(),
                frames, source_name.c_str(), took);
    std::printf("%-34s %6s | %7s %5s | %4s %4s %3s | %7s %7s %7s | %3s %3s %3s | %5s | %5s\n", "variant",
                "target", "kbit/s", "ratio", "pics", "skip", "IDR", "P min", "P med", "P max", "QPl", "QPm",
                "QPh", "PSNR", "cpu");
    std::string last;
    for (const auto& l : lanes) {
        if (!last.empty() && l->variant.name != last) std::printf("\n");
        last = l->variant.name;
        print_lane(*l, frames);
    }
    std::printf(
        "  ratio: achieved / target; pics: pictures sent after the first second; skip: pictures the library\n"
        "  skipped (no layer); P: predicted-picture bytes; QP low/median/high as the library's rate control\n"
        "  chose it (not reported through our encoder); PSNR: luma, every tenth picture decoded back; cpu: "
        "ms\n"
        "  of this thread's CPU per picture in the library's encoding (ours: with the BGRA conversion; with\n"
        "  --no-qp, as the QP trace costs some)\n");
}

// Our encoder through the rate changes a rate control makes: rises by a
// tenth to the ceiling (frame rate back to 60), then cuts by a quarter with
// the frame rate halved, as under loss; 30 pictures per step, coming 30 a
// second or at the frame rate set when that is lower, as the streaming task
// captures them.
void bench_sweep(const Size& s, const std::string& source_name, ContentKind kind) {
    struct Step {
        std::uint32_t kbps, fps;
    };
    std::vector<Step> steps{{6000, 60}};
    while (steps.back().kbps < 20000)
        steps.push_back({std::min<std::uint32_t>(20000, steps.back().kbps + steps.back().kbps / 10), 60});
    for (std::uint32_t fps = 30; steps.back().kbps > 800; fps = fps / 2 < 6 ? 5 : fps / 2)
        steps.push_back({std::max<std::uint32_t>(800, steps.back().kbps * 3 / 4), fps});
    steps.push_back({800, 60});

    auto opened = video::OpenH264Encoder::open(s.w, s.h, steps.front().kbps, steps.front().fps);
    if (!opened) {
        std::printf("sweep: %s\n", opened.error().message().c_str());
        return;
    }
    auto& enc = *opened.value();
    auto source = make_source(source_name, kind, s);
    Picture pic;
    constexpr int PER_STEP = 30, SETTLE = 5;
    std::printf("\nrate changes through our encoder, %s, %d pictures per step (%s)\n", s.name.c_str(),
                PER_STEP, source_name.c_str());
    std::printf("%6s %4s | %5s %7s %5s | %3s\n", "target", "fps", "pic/s", "kbit/s", "ratio", "IDR");
    std::chrono::microseconds at{0};
    int total_keyframes = 0;
    for (std::size_t k = 0; k < steps.size(); ++k) {
        if (k > 0) enc.set_rate(steps[k].kbps, steps[k].fps);
        const double per_second = std::min<double>(FPS, steps[k].fps);
        const auto interval = std::chrono::microseconds(std::llround(1e6 / per_second));
        std::size_t bytes = 0;
        int keyframes = 0, counted = 0;
        for (int n = 0; n < PER_STEP; ++n, at += interval) {
            if (!source->next(pic)) return;
            video::CapturedFrame frame;
            frame.captured_at = std::chrono::steady_clock::time_point(std::chrono::hours(1)) + at;
            frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(pic.bgra));
            frame.width = s.w;
            frame.height = s.h;
            auto out = enc.encode(frame, false);
            if (!out) {
                std::printf("sweep: %s\n", out.error().message().c_str());
                return;
            }
            keyframes += out->keyframe;
            if (n >= SETTLE) {
                bytes += out->data.size();
                ++counted;
            }
        }
        if (k > 0) total_keyframes += keyframes;  // the first step's opening IDR is not a change's
        const double kbit_s = double(bytes) * 8.0 / (counted / per_second) / 1000.0;
        std::printf("%6u %4u | %5.0f %7.0f %5.2f | %3d\n", steps[k].kbps, steps[k].fps, per_second, kbit_s,
                    kbit_s / steps[k].kbps, keyframes);
    }
    std::printf("  keyframes from rate changes: %d; kbit/s over each step's pictures after its first %d\n",
                total_keyframes, SETTLE);
}

// --- speed: can the encoder keep up at 30 pictures a second? ----------------

// CPU time of the whole process: the library's own threads count too.
double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

struct SpeedSetup {
    std::string name;
    int threads = 1;  // iMultipleThreadIdc
    int slices = 1;   // 1: one slice; more: that many slices of the picture
    ECOMPLEXITY_MODE complexity = MEDIUM_COMPLEXITY;
    bool ours = false;    // through OpenH264Encoder as it is set up now
    bool camera = false;  // CAMERA_VIDEO_REAL_TIME instead of screen content
    bool background_detection = true;
    bool adaptive_quant = true;
};

// One encoder of the speed table with what it measured.
struct SpeedLane {
    SpeedSetup setup;
    std::unique_ptr<video::OpenH264Encoder> ours;
    ISVCEncoder* library = nullptr;
    std::string failure;
    testsupport::H264Decoder decoder;
    std::vector<double> wall;
    double cpu = 0, psnr_sum = 0;
    int psnr_n = 0, undecoded = 0, decoded = 0;
    std::size_t steady_bytes = 0;

    explicit SpeedLane(SpeedSetup s) : setup(std::move(s)) {}
    SpeedLane(const SpeedLane&) = delete;
    ~SpeedLane() {
        if (library) {
            library->Uninitialize();
            WelsDestroySVCEncoder(library);
        }
    }

    void open(const Size& s, std::uint32_t kbps) {
        if (setup.ours) {
            auto opened = video::OpenH264Encoder::open(s.w, s.h, kbps, 30);
            if (!opened)
                failure = opened.error().message();
            else
                ours = std::move(opened).value();
            return;
        }
        if (WelsCreateSVCEncoder(&library) != 0 || !library) {
            failure = "WelsCreateSVCEncoder";
            library = nullptr;
            return;
        }
        int quiet = WELS_LOG_QUIET;
        library->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
        SEncParamExt defaults{};
        library->GetDefaultParams(&defaults);
        SEncParamExt p = video::openh264_params(defaults, s.w, s.h, kbps, 30);
        p.iMultipleThreadIdc = setup.threads;
        p.iComplexityMode = setup.complexity;
        if (setup.camera) p.iUsageType = CAMERA_VIDEO_REAL_TIME;
        p.bEnableBackgroundDetection = setup.background_detection;
        p.bEnableAdaptiveQuant = setup.adaptive_quant;
        p.sSpatialLayers[0].sSliceArgument.uiSliceMode =
            setup.slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
        p.sSpatialLayers[0].sSliceArgument.uiSliceNum = unsigned(setup.slices);
        if (int rc = library->InitializeExt(&p); rc != 0) {
            failure = "InitializeExt " + std::to_string(rc);
            return;
        }
        int format = videoFormatI420;
        library->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    }

    void encode(const Size& s, const Picture& pic, int i, int steady_from) {
        if (!failure.empty()) return;
        std::vector<std::uint8_t> au;
        const double cpu_start = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        if (ours) {
            video::CapturedFrame frame;
            frame.captured_at = std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                                std::chrono::microseconds(capture_us(i));
            frame.data = rt::SharedBytes::copy_of(std::span<const std::uint8_t>(pic.bgra));
            frame.width = s.w;
            frame.height = s.h;
            auto out = ours->encode(frame, false);
            if (!out) {
                failure = out.error().message();
                return;
            }
            au.assign(out->data.data(), out->data.data() + out->data.size());
        } else {
            SSourcePicture src{};
            src.iColorFormat = videoFormatI420;
            src.iPicWidth = int(s.w);
            src.iPicHeight = int(s.h);
            src.iStride[0] = int(s.w);
            src.iStride[1] = src.iStride[2] = int(s.w / 2);
            src.pData[0] = const_cast<std::uint8_t*>(pic.y.data());
            src.pData[1] = const_cast<std::uint8_t*>(pic.u.data());
            src.pData[2] = const_cast<std::uint8_t*>(pic.v.data());
            SFrameBSInfo info{};
            if (int rc = library->EncodeFrame(&src, &info); rc != 0) {
                failure = "EncodeFrame " + std::to_string(rc);
                return;
            }
            append_access_unit(info, au);
        }
        if (i >= steady_from) {
            wall.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            cpu += process_cpu_ms() - cpu_start;
            steady_bytes += au.size();
        }
        if (au.empty()) return;
        auto out = decoder.decode(au);
        if (!out) {
            ++undecoded;
            return;
        }
        ++decoded;
        if (i % 10 == 9) {
            psnr_sum += testsupport::psnr(out->y, pic.y);
            ++psnr_n;
        }
    }
};

// Each set-up encodes the same pictures as fast as it can (as the streaming
// task does when the screen changes faster than it encodes), the set-ups
// taking turns picture by picture so that a changing load falls on all of
// them alike: the wall time of a picture (what limits the rate), the CPU the
// process spent on it (every thread of the library), bitrate after the first
// second against the target at the 30 a second the library is told, luma
// PSNR and whether every access unit decodes.
void bench_speed(const Size& s, const std::string& source_name, ContentKind kind, int frames,
                 std::uint32_t kbps, const std::string& only) {
    std::vector<std::unique_ptr<SpeedLane>> lanes;
    for (SpeedSetup setup : std::vector<SpeedSetup>{
             {"ours (as built)", 0, 0, MEDIUM_COMPLEXITY, true},
             {"1 thread, 1 slice, medium", 1, 1, MEDIUM_COMPLEXITY},
             {"1 thread, 1 slice, low", 1, 1, LOW_COMPLEXITY},
             {"1 thread, 4 slices, medium", 1, 4, MEDIUM_COMPLEXITY},
             {"2 threads, 2 slices, medium", 2, 2, MEDIUM_COMPLEXITY},
             {"2 threads, 4 slices, medium", 2, 4, MEDIUM_COMPLEXITY},
             {"3 threads, 3 slices, medium", 3, 3, MEDIUM_COMPLEXITY},
             {"4 threads, 4 slices, medium", 4, 4, MEDIUM_COMPLEXITY},
             {"4 threads, 4 slices, low", 4, 4, LOW_COMPLEXITY},
             {"4 threads, 8 slices, medium", 4, 8, MEDIUM_COMPLEXITY},
             {"library's threads, 4 slices", 0, 4, MEDIUM_COMPLEXITY},
             {"1 thread, no background det.", 1, 1, MEDIUM_COMPLEXITY, false, false, false, true},
             {"1 thread, no adaptive quant", 1, 1, MEDIUM_COMPLEXITY, false, false, true, false},
             {"1 thread, camera", 1, 1, MEDIUM_COMPLEXITY, false, true},
             {"4 threads, 4 slices, camera", 4, 4, MEDIUM_COMPLEXITY, false, true},
             {"4 threads, 4 slices, no bgd/aq", 4, 4, MEDIUM_COMPLEXITY, false, false, false, false},
         })
        if (setup.name.find(only) != std::string::npos)
            lanes.push_back(std::make_unique<SpeedLane>(std::move(setup)));
    for (auto& l : lanes) l->open(s, kbps);
    auto source = make_source(source_name, kind, s);
    Picture pic;
    pic.y.resize(std::size_t{s.w} * s.h);
    pic.u.resize(pic.y.size() / 4);
    pic.v.resize(pic.y.size() / 4);
    const int steady_from = int(FPS);
    for (int i = 0; i < frames; ++i) {
        if (!source->next(pic)) {
            std::printf("speed: the source ended after %d pictures\n", i);
            frames = i;
            break;
        }
        video::bgra_to_i420(pic.bgra.data(), std::size_t{s.w} * 4, s.w, s.h, pic.y.data(), pic.u.data(),
                            pic.v.data());
        for (auto& l : lanes) l->encode(s, pic, i, steady_from);
    }
    std::printf("\nspeed, %s, %d pictures (%s) encoded back to back, target %u kbit/s told 30/s\n",
                s.name.c_str(), frames, source_name.c_str(), kbps);
    std::printf("%-30s | %6s %6s %6s | %6s | %7s %5s | %5s | %s\n", "set-up", "wall", "p95", "pic/s", "cpu",
                "kbit/s", "ratio", "PSNR", "decoded");
    const int n = std::max(1, frames - steady_from);
    for (const auto& l : lanes) {
        if (!l->failure.empty()) {
            std::printf("%-30s | failed: %s\n", l->setup.name.c_str(), l->failure.c_str());
            continue;
        }
        const double med = bench::at_fraction(l->wall, 0.5);
        const double kbit_s = double(l->steady_bytes) * 8.0 / (n / FPS) / 1000.0;
        std::printf("%-30s | %6.1f %6.1f %6.1f | %6.1f | %7.0f %5.2f | %5.1f | %d of %d\n",
                    l->setup.name.c_str(), med, bench::at_fraction(l->wall, 0.95),
                    med > 0 ? 1000.0 / med : 0.0, l->cpu / n, kbit_s, kbit_s / kbps,
                    l->psnr_n ? l->psnr_sum / l->psnr_n : 0.0, l->decoded, l->decoded + l->undecoded);
    }
    std::printf(
        "  wall: ms per picture (median, p95) after the first second, pic/s what that median allows; cpu:\n"
        "  ms of the process's CPU per picture (every thread of the library); decoded: access units that\n"
        "  OpenH264's decoder took, of those sent\n");
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 300;
    std::vector<std::string> size_names{"720p", "1080p"};
    std::vector<std::uint32_t> targets{800, 1500, 3000, 6000, 8000};
    std::string source = "synthetic";
    ContentKind kind = ContentKind::Moving;
    int jobs = int(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    bool sweep = true, with_qp = true, speed_only = false;
    std::string only;  // the speed table's set-ups whose name holds this
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--frames" && has_value)
            frames = std::max(int(FPS) + 2, std::atoi(argv[++i]));
        else if (a == "--sizes" && has_value)
            size_names = bench::split_list(argv[++i]);
        else if (a == "--targets" && has_value) {
            targets.clear();
            for (const auto& t : bench::split_list(argv[++i]))
                targets.push_back(std::uint32_t(std::max(1, std::atoi(t.c_str()))));
        } else if (a == "--source" && has_value)
            source = argv[++i];
        else if (a == "--content" && has_value) {
            const std::string k = argv[++i];
            kind = k == "scrolling" ? ContentKind::Scrolling
                   : k == "typing"  ? ContentKind::Typing
                                    : ContentKind::Moving;
        } else if (a == "--jobs" && has_value)
            jobs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--no-sweep")
            sweep = false;
        else if (a == "--no-qp")
            with_qp = false;
        else if (a == "--speed")
            speed_only = true;
        else if (a == "--only" && has_value)
            only = argv[++i];
        else {
            std::fprintf(
                stderr,
                "usage: encoder_rate_bench [--frames N] [--sizes 720p,1080p] [--targets K,...] "
                "[--content moving|scrolling|typing] [--source mandelbrot|panning] [--jobs N] [--no-sweep] "
                "[--no-qp] [--speed [--only TEXT]]\n");
            return 2;
        }
    }
    if (targets.empty()) targets.push_back(1500);
    std::vector<Size> sizes;
    for (const auto& n : size_names) {
        if (n == "720p") sizes.push_back({n, 1280, 720});
        if (n == "1080p") sizes.push_back({n, 1920, 1080});
        if (n == "360p") sizes.push_back({n, 640, 360});
    }
    if (speed_only) {
        for (const Size& s : sizes)
            for (std::uint32_t kbps : targets) bench_speed(s, source, kind, frames, kbps, only);
        return 0;
    }
    for (const Size& s : sizes) bench_targets(s, targets, source, kind, frames, jobs, with_qp);
    if (sweep)
        for (const Size& s : sizes) bench_sweep(s, source, kind);
    return 0;
}

// Glass to glass: a change on B's display until the changed pixels show on
// A's display. Two instances of the real program, each on a 1080p Xvfb of
// its own, at the test rendezvous server on loopback; A connects to B through
// its page and B's owner allows it. A window on B's display holds a page of
// text, and one glyph is typed into it at a time; the bench polls the spot
// where that glyph must appear on A's display (found by calibration markers)
// until it changes. Then, between the same two displays, the same measure
// for ffmpeg's x11grab → libx264 (ultrafast, zerolatency) → ffplay.
//
//   glass_to_glass_bench [--changes N] [--no-ffmpeg] [--dump DIR] [--program PATH]
//
// --dump writes A's screen as the measure starts into DIR; --program runs
// another build of the program (a "before" beside "after").
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_tree.h"
#include "shell/qt/tests/program_instance.h"
#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tests/session_steps.h"
#include "x11_screens.h"

namespace {

using namespace kestavon::desktop::qt::testkit;
using namespace kestavon::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWidth = kScreenWidth, kHeight = kScreenHeight;

struct Figures {
    std::vector<double> ms;
    int missed = 0;
    double seconds = 0;
};

// Types `changes` glyphs on B, each when the last one has shown on A.
Figures measure(ScreenReader& a, Typist& b, const Mapping& m, int changes) {
    Figures f;
    std::mt19937 rng(7);
    const auto begin = Clock::now();
    // The lower half starts empty: every glyph lands on paper.
    b.clear_lower_half();
    std::this_thread::sleep_for(milliseconds(500));
    for (int i = 0; i < changes; ++i) {
        const Rect cell = Typist::cell(i);
        unsigned code = unsigned(rng());
        if (code % 7 == 0) ++code;  // a glyph, never a space
        const Rect spot = m.map(cell, 3);
        const auto before = a.grab(spot);
        b.glyph(cell.x, cell.y, code);
        const auto t0 = Clock::now();
        const int needed = std::max(2, spot.w * spot.h / 40);
        bool seen = false;
        while (Clock::now() - t0 < milliseconds(2000)) {
            if (changed_pixels(before, a.grab(spot)) >= needed) {
                seen = true;
                break;
            }
        }
        if (seen)
            f.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        else
            ++f.missed;
        // Out of step with any frame clock.
        std::this_thread::sleep_for(milliseconds(40 + rng() % 37));
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return f;
}

void print(const char* name, const Figures& f, const std::vector<std::pair<std::string, double>>& cpu_ms) {
    std::printf(
        "%-22s changes %3zu seen, %d missed | glass to glass median %6.1f ms  p99 %6.1f ms  min %5.1f  max "
        "%6.1f\n",
        name, f.ms.size(), f.missed, percentile(f.ms, 0.5), percentile(f.ms, 0.99),
        f.ms.empty() ? 0 : *std::min_element(f.ms.begin(), f.ms.end()),
        f.ms.empty() ? 0 : *std::max_element(f.ms.begin(), f.ms.end()));
    for (const auto& [who, ms] : cpu_ms)
        std::printf("%-22s   cpu %-34s %6.1f %% of a core\n", "", who.c_str(),
                    100.0 * ms / 1000.0 / f.seconds);
}

// ---- the reference pipe ----

// The reference pipe's process group. ffplay's exit can hang in libGLX's
// clean-up: the group gets a while to end on SIGTERM, then SIGKILL.
struct Pipe {
    pid_t group = -1;
    ~Pipe() {
        if (group <= 0) return;
        kill(-group, SIGTERM);
        bool reaped = false;
        const auto end = Clock::now() + milliseconds(3000);
        while (!reaped && Clock::now() < end) {
            reaped = waitpid(group, nullptr, WNOHANG) == group;
            if (!reaped) std::this_thread::sleep_for(milliseconds(50));
        }
        kill(-group, SIGKILL);  // a player hanging in its exit, or any other of the group
        if (!reaped) waitpid(group, nullptr, 0);
    }
};

// The share of A's screen that shows B's paper.
double paper_share(ScreenReader& a) {
    const auto px = a.grab({0, 0, kWidth, kHeight});
    std::size_t n = 0;
    for (const auto p : px) n += !differs(p, kPaper);
    return px.empty() ? 0 : double(n) / double(px.size());
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

void reference(const std::string& display_b, const std::string& display_a, ScreenReader& a, Typist& b,
               int changes, const std::string& dump_dir) {
    if (!have("ffmpeg") || !have("ffplay")) {
        std::printf("reference: ffmpeg/ffplay not installed (Debian packages ffmpeg), skipped\n");
        return;
    }
    const std::string command =
        "exec 2>/dev/null; ffmpeg -hide_banner -loglevel error -f x11grab -framerate 60 -video_size "
        "1920x1080 -i " +
        display_b +
        " -an -c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f mpegts pipe:1 | DISPLAY=" +
        display_a +
        " ffplay -hide_banner -loglevel error -fs -fflags nobuffer -flags low_delay -framedrop -probesize 32 "
        "-analyzeduration 0 -sync ext -i pipe:0";
    Pipe pipe;
    pipe.group = fork();
    if (pipe.group == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pipe.group, pipe.group);
    // ffplay's window covers A's screen once it shows the first picture.
    const auto end = Clock::now() + milliseconds(20000);
    while (Clock::now() < end && paper_share(a) < 0.5) std::this_thread::sleep_for(milliseconds(200));
    std::this_thread::sleep_for(milliseconds(500));
    if (!dump_dir.empty()) dump_screen(a, dump_dir + "/glass-to-glass-a-ffplay.ppm");
    std::string why;
    auto m = calibrate(a, b, &why);
    if (!m) {
        std::printf("reference: %s\n", why.c_str());
        return;
    }
    const pid_t ffmpeg = child_named(pipe.group, "ffmpeg"), ffplay = child_named(pipe.group, "ffplay");
    const double c0 = ffmpeg > 0 ? tree_cpu_ms(ffmpeg) : 0, p0 = ffplay > 0 ? tree_cpu_ms(ffplay) : 0;
    const Figures f = measure(a, b, *m, changes);
    print("ffmpeg x264 -> ffplay", f,
          {{"ffmpeg (x11grab, libx264)", ffmpeg > 0 ? tree_cpu_ms(ffmpeg) - c0 : 0},
           {"ffplay", ffplay > 0 ? tree_cpu_ms(ffplay) - p0 : 0}});
}

}  // namespace

int main(int argc, char** argv) {
    int changes = 100;
    bool with_ffmpeg = true;
    std::string dump_dir;
    std::string program = KESTAVON_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--changes") && i + 1 < argc)
            changes = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-ffmpeg"))
            with_ffmpeg = false;
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dump_dir = argv[++i];
        else if (!std::strcmp(argv[i], "--program") && i + 1 < argc)
            program = argv[++i];
    }
    if (auto why = start_qt_once()) {
        std::fprintf(stderr, "glass_to_glass_bench: no display: %s\n", why->c_str());
        return 1;
    }
    const auto root = std::filesystem::temp_directory_path() / ("kestavon-g2g-" + std::to_string(getpid()));
    std::string why;
    auto server = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why);
    if (!server) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    InstanceOptions options;
    options.screen = "1920x1080x24";
    auto a = ProgramInstance::start(program, "a", root, *server, &why, options);
    auto b = a ? ProgramInstance::start(program, "b", root, *server, &why, options) : nullptr;
    if (!b) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    const auto connect_start = Clock::now();
    auto session = connect_with_approval(*a, *b, &why);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", why.c_str());
        return 1;
    }
    std::printf("program %s\n", program.c_str());
    std::printf("load average %.2f at the start; connect to the session window's page %.1f s\n",
                load_average(), std::chrono::duration<double>(Clock::now() - connect_start).count());
    // The first picture before the typing starts.
    session->wait_for("document.querySelector('canvas') && document.querySelector('canvas').width > 0",
                      std::chrono::seconds(20));

    // The X connections close before the displays go.
    const int status = [&] {
        ScreenReader screen_a(a->display());
        Typist typist(b->display());
        if (!screen_a.ok() || !typist.ok()) {
            std::fprintf(stderr, "no X connection to the displays\n");
            return 1;
        }
        typist.show();
        std::this_thread::sleep_for(milliseconds(1000));
        if (!dump_dir.empty()) dump_screen(screen_a, dump_dir + "/glass-to-glass-a.ppm");
        auto m = calibrate(screen_a, typist, &why);
        if (!m) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 1;
        }
        std::printf("B's 1920x1080 shows on A at scale %.3f x %.3f\n", m->sx, m->sy);
        const double a0 = tree_cpu_ms(a->pid()), b0 = tree_cpu_ms(b->pid());
        const Figures ours = measure(screen_a, typist, *m, changes);
        print("kestavon", ours,
              {{"A (program + web engine)", tree_cpu_ms(a->pid()) - a0},
               {"B (program + web engine)", tree_cpu_ms(b->pid()) - b0}});

        if (with_ffmpeg) {
            // The session ends first, so that only the reference streams.
            session->click_button("Trennen");
            std::this_thread::sleep_for(milliseconds(1000));
            reference(b->display(), a->display(), screen_a, typist, changes, dump_dir);
        }
        return 0;
    }();
    std::printf("load average %.2f at the end\n", load_average());
    session.reset();
    a.reset();
    b.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return status;
}

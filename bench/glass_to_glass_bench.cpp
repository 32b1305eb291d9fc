// Glass to glass: a change on B's display until the changed pixels show on
// A's display. Two instances of the real program, each on a 1080p Xvfb of
// its own, at the test rendezvous server on loopback; A connects to B through
// its page and B's owner allows it. A window on B's display holds a page of
// text, and one glyph is typed into it at a time; the bench polls the spot
// where that glyph must appear on A's display (found by calibration markers)
// until it changes. Then, between the same two displays, the same measure
// for ffmpeg's x11grab → libx264 (ultrafast, zerolatency) → ffplay.
//
//   glass_to_glass_bench [--changes N] [--no-ffmpeg] [--dump DIR]
//
// --dump writes A's screen as the measure starts into DIR.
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

#include "shell/qt/tests/program_instance.h"
#include "shell/qt/tests/qt_harness.h"
#include "shell/qt/tests/session_steps.h"

// Last: Xlib's macros (None, Bool, Status) clash with Qt's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace kestavon::desktop::qt::testkit;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kCellW = 12, kCellH = 20;
constexpr std::uint32_t kPaper = 0xf4f4f0, kInk = 0x1c1c24, kMarker = 0xe018e0;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// ---- A's display: reading pixels ----

class ScreenReader {
public:
    explicit ScreenReader(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
    ~ScreenReader() {
        if (d_) XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }
    // BGRX pixels of the rectangle, row after row.
    std::vector<std::uint32_t> grab(const Rect& r) {
        std::vector<std::uint32_t> px(static_cast<std::size_t>(r.w) * r.h);
        XImage* img = XGetImage(d_, DefaultRootWindow(d_), r.x, r.y, r.w, r.h, AllPlanes, ZPixmap);
        if (!img) return {};
        for (int y = 0; y < r.h; ++y)
            for (int x = 0; x < r.w; ++x) px[static_cast<std::size_t>(y) * r.w + x] = XGetPixel(img, x, y);
        XDestroyImage(img);
        return px;
    }

private:
    Display* d_;
};

// A's screen as a PPM picture, to see what the bench measured.
void dump(ScreenReader& a, const std::string& path) {
    const auto px = a.grab({0, 0, kWidth, kHeight});
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    for (const auto p : px) {
        const char rgb[3] = {char((p >> 16) & 0xff), char((p >> 8) & 0xff), char(p & 0xff)};
        out.write(rgb, 3);
    }
}

bool differs(std::uint32_t a, std::uint32_t b) {
    for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xff) - int((b >> s) & 0xff)) > 64) return true;
    return false;
}

// The pixels that differ clearly, counted.
int changed(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0;
    int n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += differs(a[i], b[i]);
    return n;
}

// ---- B's display: the typing window ----

class Typist {
public:
    explicit Typist(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (!d_) return;
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = kPaper;
        w_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        ink_ = XCreateGC(d_, w_, 0, nullptr);
        XSetForeground(d_, ink_, kInk);
        paper_ = XCreateGC(d_, w_, 0, nullptr);
        XSetForeground(d_, paper_, kPaper);
        marker_ = XCreateGC(d_, w_, 0, nullptr);
        XSetForeground(d_, marker_, kMarker);
    }
    ~Typist() {
        if (!d_) return;
        XFreeGC(d_, ink_);
        XFreeGC(d_, paper_);
        XFreeGC(d_, marker_);
        XDestroyWindow(d_, w_);
        XCloseDisplay(d_);
    }
    bool ok() const { return d_ != nullptr; }

    // Shows the window over everything, with a page of text in its upper
    // half: what an editor shows while somebody types below.
    void show() {
        XMapRaised(d_, w_);
        for (int y = 40; y < kHeight / 2; y += kCellH + 4)
            for (int x = 40; x < kWidth - 40; x += kCellW) glyph(x, y, unsigned(x * 31 + y * 17), false);
        XSync(d_, False);
    }
    void glyph(int x, int y, unsigned code, bool sync = true) {
        if (code % 7 == 0) return;  // a space
        // A few strokes per glyph, picked by its code: stems, bars, a dot.
        XRectangle strokes[4];
        int n = 0;
        strokes[n++] = {short(x + 1 + code % 3), short(y + 4), 2, kCellH - 8};
        if (code & 8) strokes[n++] = {short(x + 1), short(y + 4), kCellW - 3, 2};
        if (code & 16) strokes[n++] = {short(x + 1), short(y + kCellH / 2), kCellW - 4, 2};
        if (code & 32) strokes[n++] = {short(x + kCellW - 4), short(y + 8), 2, kCellH - 12};
        XFillRectangles(d_, w_, ink_, strokes, n);
        if (sync) XSync(d_, False);
    }
    // A magenta block (or paper again): a colour nothing else on either
    // screen has.
    void marker(const Rect& r, bool shown) {
        XFillRectangle(d_, w_, shown ? marker_ : paper_, r.x, r.y, unsigned(r.w), unsigned(r.h));
        XSync(d_, False);
    }

private:
    Display* d_;
    Window w_ = 0;
    GC ink_{}, paper_{}, marker_{};
};

// ---- measuring ----

bool magenta(std::uint32_t p) {
    return ((p >> 16) & 0xff) > 150 && ((p >> 8) & 0xff) < 100 && (p & 0xff) > 150;
}

// Where a marker drawn on B shows on A: the box of the pixels that turned
// magenta, once it stays the same (the session window's own figures change all
// the time, so the screen as a whole never stands still).
std::optional<Rect> locate(ScreenReader& a, Typist& b, const Rect& marker) {
    const auto before = a.grab({0, 0, kWidth, kHeight});
    b.marker(marker, true);
    std::optional<Rect> found, last;
    const auto end = Clock::now() + milliseconds(5000);
    while (Clock::now() < end && !found) {
        std::this_thread::sleep_for(milliseconds(100));
        const auto now = a.grab({0, 0, kWidth, kHeight});
        int n = 0, x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (!magenta(now[i]) || magenta(before[i])) continue;
            ++n;
            const int x = int(i % kWidth), y = int(i / kWidth);
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        std::optional<Rect> box;
        if (n >= 4) box = Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        if (box && last && box->x == last->x && box->y == last->y && box->w == last->w && box->h == last->h)
            found = box;
        last = box;
    }
    b.marker(marker, false);
    std::this_thread::sleep_for(milliseconds(300));
    return found;
}

// B's coordinates to A's, from two markers.
struct Mapping {
    double sx = 1, sy = 1, ox = 0, oy = 0;
    Rect map(const Rect& r, int margin) const {
        const int x0 = int(ox + r.x * sx) - margin, y0 = int(oy + r.y * sy) - margin;
        const int x1 = int(ox + (r.x + r.w) * sx) + margin, y1 = int(oy + (r.y + r.h) * sy) + margin;
        return {std::max(0, x0), std::max(0, y0), std::min(kWidth, x1) - std::max(0, x0),
                std::min(kHeight, y1) - std::max(0, y0)};
    }
};

std::optional<Mapping> calibrate(ScreenReader& a, Typist& b, std::string* why) {
    const Rect m1{200, 600, 80, 80}, m2{1640, 940, 80, 80};
    auto r1 = locate(a, b, m1);
    auto r2 = locate(a, b, m2);
    if (!r1 || !r2) {
        *why = "the markers drawn on B did not show on A";
        return std::nullopt;
    }
    Mapping m;
    m.sx = double(r2->x - r1->x) / (m2.x - m1.x);
    m.sy = double(r2->y - r1->y) / (m2.y - m1.y);
    m.ox = r1->x - m1.x * m.sx;
    m.oy = r1->y - m1.y * m.sy;
    if (m.sx <= 0.05 || m.sy <= 0.05) {
        *why = "markers found in the wrong order: " + std::to_string(r1->x) + "," + std::to_string(r1->y) +
               " " + std::to_string(r1->w) + "x" + std::to_string(r1->h) + " and " + std::to_string(r2->x) +
               "," + std::to_string(r2->y) + " " + std::to_string(r2->w) + "x" + std::to_string(r2->h);
        return std::nullopt;
    }
    return m;
}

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
    b.marker({0, kHeight / 2 + 20, kWidth, kHeight / 2 - 20}, false);
    std::this_thread::sleep_for(milliseconds(500));
    const int per_row = (kWidth - 80) / kCellW, rows = (kHeight / 2 - 80) / (kCellH + 4);
    for (int i = 0; i < changes; ++i) {
        const int col = i % per_row, row = (i / per_row) % rows;
        const Rect cell{40 + col * kCellW, kHeight / 2 + 40 + row * (kCellH + 4), kCellW, kCellH};
        unsigned code = unsigned(rng());
        if (code % 7 == 0) ++code;  // a glyph, never a space
        const Rect spot = m.map(cell, 3);
        const auto before = a.grab(spot);
        b.glyph(cell.x, cell.y, code);
        const auto t0 = Clock::now();
        const int needed = std::max(2, spot.w * spot.h / 40);
        bool seen = false;
        while (Clock::now() - t0 < milliseconds(2000)) {
            if (changed(before, a.grab(spot)) >= needed) {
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

// CPU time (ms) of a process and all its descendants.
double tree_cpu_ms(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // pid, ppid
    std::vector<std::pair<pid_t, double>> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0, utime = 0, stime = 0;
        rest >> state >> ppid;
        for (int k = 0; k < 9; ++k) rest >> skip;
        rest >> utime >> stime;
        const pid_t pid = pid_t(std::atol(name.c_str()));
        parents.emplace_back(pid, pid_t(ppid));
        cpu.emplace_back(pid, (utime + stime) * 1000.0 / tick);
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto& [pid, ppid] : parents)
            if (ppid == tree[i]) tree.push_back(pid);
    double total = 0;
    for (const auto& [pid, ms] : cpu)
        if (std::find(tree.begin(), tree.end(), pid) != tree.end()) total += ms;
    return total;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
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

struct Pipe {
    pid_t group = -1;
    ~Pipe() {
        if (group > 0) {
            kill(-group, SIGTERM);
            waitpid(group, nullptr, 0);
        }
    }
};

pid_t child_named(pid_t parent, const std::string& comm) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && line.substr(open + 1, close - open - 1) == comm)
            return pid_t(std::atol(e.path().filename().c_str()));
    }
    return -1;
}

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
    if (!dump_dir.empty()) dump(a, dump_dir + "/glass-to-glass-a-ffplay.ppm");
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

double load_average() {
    double l = 0;
    std::ifstream("/proc/loadavg") >> l;
    return l;
}

}  // namespace

int main(int argc, char** argv) {
    int changes = 100;
    bool with_ffmpeg = true;
    std::string dump_dir;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--changes") && i + 1 < argc)
            changes = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-ffmpeg"))
            with_ffmpeg = false;
        else if (!std::strcmp(argv[i], "--dump") && i + 1 < argc)
            dump_dir = argv[++i];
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
    auto a = ProgramInstance::start(KESTAVON_PROGRAM, "a", root, *server, &why, options);
    auto b = a ? ProgramInstance::start(KESTAVON_PROGRAM, "b", root, *server, &why, options) : nullptr;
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
        if (!dump_dir.empty()) dump(screen_a, dump_dir + "/glass-to-glass-a.ppm");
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

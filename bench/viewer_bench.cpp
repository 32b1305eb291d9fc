// What watching a remote screen costs the viewing program. Two (or three)
// instances of the real program, each on a 1080p Xvfb of its own, at the test
// rendezvous server on loopback; A connects to B through its page and B's
// owner allows it; A's session window shows B's screen. In order:
//
//  1. start and motion: a 1920x1080 picture panning at 30 fps on B's display
//     from before the connect on; on A's display the bench polls a spot of
//     the session window and counts the pictures that show up there. The
//     session's first seconds (time to the first picture, the longest pause
//     between pictures in the first 2 s) and then pictures shown per second,
//     access units handed to the page's decoder, keyframes the page asked
//     for and received, CPU of A and B.
//  2. changes: a glyph typed on B 10 times a second, for --minutes: CPU of
//     A and B (program plus web-engine processes) and their memory (RSS and
//     PSS from /proc/*/smaps_rollup) sampled every --sample-seconds.
//  3. still: nothing changes on B for --still-minutes: CPU of A and B.
//  4. a second window (unless --windows 1): A connects to C, which types 10
//     glyphs a second too; CPU and memory with both windows for --minutes.
//  5. C's owner ends the second session; its window stays open showing the
//     end: A's memory before and after.
//
//   viewer_bench [--program PATH] [--minutes N] [--still-minutes N] [--motion-seconds N]
//                [--sample-seconds N] [--windows 1|2] [--memory-detail] [--inject SCRIPT]
//
// --program runs another build of the program (a "before" beside "after"
// in one run). --inject evaluates a script in the first session window's page
// once it is found and prints its result: a variant of the page's styles or
// drawing measured against the page as built. Asserts nothing; prints
// figures.
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
using std::chrono::seconds;

struct Options {
    std::string program = KESTAVON_PROGRAM;
    double minutes = 2;
    double still_minutes = 1;
    double motion_seconds = 20;
    double sample_seconds = 10;
    int windows = 2;
    bool memory_detail = false;
    // Script evaluated in the first session window's page once it is found
    // (a variant of the page's drawing or styles to measure); its result is
    // printed.
    std::string inject;
};

// Counts, in the session window's page, what its decoder is handed, the
// pictures it draws on a canvas (all puts and draws of one task count as one
// picture) and the keyframe requests it sends through the page bridge. Works
// on any build of the page: it wraps the engine's own VideoDecoder, canvas
// contexts (of a canvas element and of an OffscreenCanvas) and the bridge's
// transport, which every build uses.
const QString kInstrument = R"JS((() => {
  if (globalThis.__viewerBench) return true;
  const s = { href: location.href, decodes: 0, keys: 0, keyRequests: 0, firstKeyTimestamp: null, firstTimestamp: null,
              draws: 0, drawMs: 0, drawing: false, requestTimes: [], keyTimes: [], start: performance.now() };
  globalThis.__viewerBench = s;
  const decode = VideoDecoder.prototype.decode;
  VideoDecoder.prototype.decode = function (chunk) {
    s.decodes++;
    if (s.firstTimestamp === null) s.firstTimestamp = chunk.timestamp;
    if (chunk.type === 'key') { s.keys++; s.keyTimes.push(performance.now() - s.start); }
    return decode.call(this, chunk);
  };
  const contexts = [CanvasRenderingContext2D.prototype];
  if (globalThis.OffscreenCanvasRenderingContext2D) contexts.push(OffscreenCanvasRenderingContext2D.prototype);
  for (const context of contexts) for (const name of ['putImageData', 'drawImage']) {
    const original = context[name];
    context[name] = function (...args) {
      if (!s.drawing) {
        s.drawing = true;
        s.draws++;
        queueMicrotask(() => { s.drawing = false; });
      }
      const t0 = performance.now();
      try { return original.apply(this, args); } finally { s.drawMs += performance.now() - t0; }
    };
  }
  // The bridge's transport may come after a new document's first script.
  const wrapTransport = (tries) => {
    const transport = globalThis.qt && globalThis.qt.webChannelTransport;
    if (!transport) {
      if (tries > 0) setTimeout(() => wrapTransport(tries - 1), 5);
      return;
    }
    const send = transport.send;
    transport.send = function (message) {
      if (typeof message === 'string' && message.includes('request_keyframe')) {
        s.keyRequests++;
        s.requestTimes.push(performance.now() - s.start);
      }
      return send.call(this, message);
    };
  };
  wrapTransport(1000);
  return true;
})())JS";

struct PageCounts {
    double decodes = 0, keys = 0, key_requests = 0, draws = 0, draw_ms = 0;
    double first_timestamp = -1;
    std::vector<double> request_times_ms, key_times_ms;
    double page_ms = 0;  // the page's clock since instrumenting
};

std::vector<double> numbers(const QJsonValue& v) {
    std::vector<double> out;
    for (const auto& x : v.toArray()) out.push_back(x.toDouble());
    return out;
}

PageCounts page_counts(DevToolsPage& page) {
    PageCounts c;
    auto v = page.evaluate(
        "(() => { const s = globalThis.__viewerBench; if (!s) return null;"
        " return {...s, now: performance.now() - s.start}; })()");
    if (!v || !v->isObject()) {
        std::printf("the page's counts are gone: %s\n",
                    v ? "its document has none (a document loaded after the counting began?)"
                      : qPrintable(page.last_error()));
        return c;
    }
    const auto o = v->toObject();
    c.decodes = o["decodes"].toDouble();
    c.keys = o["keys"].toDouble();
    c.key_requests = o["keyRequests"].toDouble();
    c.draws = o["draws"].toDouble();
    c.draw_ms = o["drawMs"].toDouble();
    c.first_timestamp = o["firstTimestamp"].isNull() ? -1 : o["firstTimestamp"].toDouble();
    c.request_times_ms = numbers(o["requestTimes"]);
    c.key_times_ms = numbers(o["keyTimes"]);
    c.page_ms = o["now"].toDouble();
    return c;
}

// Where the session window's picture is on A's screen: a spot in its middle.
std::optional<Rect> picture_spot(DevToolsPage& page) {
    auto v = page.evaluate("[window.screenX, window.screenY, window.innerWidth, window.innerHeight]");
    if (!v || !v->isArray() || v->toArray().size() != 4) return std::nullopt;
    const auto a = v->toArray();
    const int x = a[0].toInt(), y = a[1].toInt(), w = a[2].toInt(), h = a[3].toInt();
    if (w < 200 || h < 200) return std::nullopt;
    return Rect{x + w / 2 - 48, y + h / 2 + 60, 96, 24};
}

// CPU of a process tree over an interval, in % of a core.
class CpuMeter {
public:
    explicit CpuMeter(pid_t root) : root_(root), cpu0_(tree_cpu_ms(root)), t0_(Clock::now()) {}
    double percent() const {
        const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0_).count();
        return wall > 0 ? 100.0 * (tree_cpu_ms(root_) - cpu0_) / wall : 0;
    }

private:
    pid_t root_;
    double cpu0_;
    Clock::time_point t0_;
};

// Keeps the programs' output pipes drained while waiting.
void hold(const std::vector<ProgramInstance*>& programs, std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        for (auto* p : programs) p->pump();
        std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(200), end - Clock::now()));
    }
}

struct Soak {
    std::vector<double> a_cpu, b_cpu, a_rss, a_pss, b_rss, b_pss, t_s;
};

// Samples CPU and memory of the viewing (a) and streaming (b) trees.
Soak soak(const char* name, ProgramInstance& a, ProgramInstance& b, const std::vector<ProgramInstance*>& all,
          double minutes, double sample_seconds) {
    Soak s;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    std::printf("%s: every %.0f s: t, A cpu %%, A RSS/PSS MB, B cpu %%, B RSS/PSS MB\n", name,
                sample_seconds);
    while (Clock::now() < end) {
        CpuMeter ca(a.pid()), cb(b.pid());
        hold(all, std::chrono::duration_cast<milliseconds>(std::chrono::duration<double>(sample_seconds)));
        const Memory ma = tree_memory(a.pid()), mb = tree_memory(b.pid());
        const double t = std::chrono::duration<double>(Clock::now() - start).count();
        s.t_s.push_back(t);
        s.a_cpu.push_back(ca.percent());
        s.b_cpu.push_back(cb.percent());
        s.a_rss.push_back(ma.rss_mb);
        s.a_pss.push_back(ma.pss_mb);
        s.b_rss.push_back(mb.rss_mb);
        s.b_pss.push_back(mb.pss_mb);
        std::printf("  %6.0f s  A %5.1f %%  %7.1f / %7.1f MB   B %5.1f %%  %7.1f / %7.1f MB   load %.1f\n", t,
                    s.a_cpu.back(), ma.rss_mb, ma.pss_mb, s.b_cpu.back(), mb.rss_mb, mb.pss_mb,
                    load_average());
        std::fflush(stdout);
    }
    return s;
}

double mean(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

// Memory from the first sample at or after 2 minutes on (or the first one of
// a shorter run): start, lowest and highest after it, last.
void print_soak(const char* name, const Soak& s) {
    std::size_t from = 0;
    while (from < s.t_s.size() && s.t_s[from] < 120) ++from;
    if (from == s.t_s.size()) from = 0;
    auto range = [&](const std::vector<double>& v) {
        if (v.empty()) return std::string("-");
        const auto [lo, hi] = std::minmax_element(v.begin() + long(from), v.end());
        char out[160];
        std::snprintf(out, sizeof out, "first %.0f, from %.0f s on %.0f..%.0f, last %.0f MB", v.front(),
                      s.t_s[from], *lo, *hi, v.back());
        return std::string(out);
    };
    std::printf("%s summary: A cpu mean %.1f %% (max %.1f), B cpu mean %.1f %% (max %.1f)\n", name,
                mean(s.a_cpu), s.a_cpu.empty() ? 0 : *std::max_element(s.a_cpu.begin(), s.a_cpu.end()),
                mean(s.b_cpu), s.b_cpu.empty() ? 0 : *std::max_element(s.b_cpu.begin(), s.b_cpu.end()));
    std::printf("%s summary: A RSS %s; PSS %s\n", name, range(s.a_rss).c_str(), range(s.a_pss).c_str());
    std::printf("%s summary: B RSS %s; PSS %s\n", name, range(s.b_rss).c_str(), range(s.b_pss).c_str());
}

void print_memory_detail(const char* when, pid_t root) {
    std::printf("memory of A's processes %s:\n", when);
    for (const auto& line : tree_memory_lines(root)) std::printf("  %s\n", line.c_str());
}

// The start and the motion phase: the picture is in motion before the
// connect, so frames queue up before the window's channel opens.
int start_and_motion(const Options& o, ProgramInstance& a, ProgramInstance& b,
                     const std::vector<ProgramInstance*>& all, std::unique_ptr<DevToolsPage>& session) {
    MovingPicture motion(b.display(), 30);
    if (!motion.ok()) {
        std::fprintf(stderr, "no X connection to B's display\n");
        return 1;
    }
    hold(all, milliseconds(1000));
    std::string why;
    const auto connect_start = Clock::now();
    session = connect_with_approval(a, b, &why);
    if (!session) {
        std::fprintf(stderr, "connect: %s\n", why.c_str());
        return 1;
    }
    const auto attached = Clock::now();
    // In the document now and in any the window loads after it.
    if (!session->run_on_new_documents(kInstrument) || !session->evaluate(kInstrument))
        std::printf("page not instrumented: %s\n", qPrintable(session->last_error()));
    if (!o.inject.empty()) {
        const auto v = session->evaluate(QString::fromStdString(o.inject));
        std::printf("injected script: %s\n",
                    v ? qPrintable(QJsonDocument(QJsonArray{*v}).toJson(QJsonDocument::Compact))
                      : qPrintable(session->last_error()));
    }
    std::optional<Rect> spot;
    for (int i = 0; i < 50 && !spot; ++i) {
        spot = picture_spot(*session);
        if (!spot) hold(all, milliseconds(100));
    }
    if (!spot) {
        std::fprintf(stderr, "the session window's place is unknown\n");
        return 1;
    }
    ChangeCounter shown(a.display(), *spot, std::chrono::microseconds(2000));
    CpuMeter ca(a.pid()), cb(b.pid());
    const double motion_ms = o.motion_seconds * 1000;
    hold(all, milliseconds(long(motion_ms)));
    const double a_cpu = ca.percent(), b_cpu = cb.percent();
    const auto times = shown.change_times_ms();
    const PageCounts page = page_counts(*session);
    std::printf("connect to the session window's page %.1f s; B put %llu pictures\n",
                std::chrono::duration<double>(attached - connect_start).count(),
                static_cast<unsigned long long>(motion.shown()));
    if (times.empty()) {
        std::printf("start: no picture showed on A within %.0f s\n", o.motion_seconds);
        return 1;
    }
    // The pause between pictures in the first 2 s after the first one.
    const double first = times.front();
    double longest = 0;
    for (std::size_t i = 1; i < times.size() && times[i] < first + 2000; ++i)
        longest = std::max(longest, times[i] - times[i - 1]);
    auto count_before = [](const std::vector<double>& v, double t) {
        return std::count_if(v.begin(), v.end(), [t](double x) { return x < t; });
    };
    // The page's clock started at its instrumenting, the spot's a little later.
    std::printf(
        "start: first picture %.0f ms after the window's page was found; longest pause in the next 2 s "
        "%.0f ms; keyframes asked by the page in its first 3 s: %ld, received: %ld (first access unit "
        "seen: %s)\n",
        first, longest, long(count_before(page.request_times_ms, 3000)),
        long(count_before(page.key_times_ms, 3000)),
        page.first_timestamp < 0
            ? "none"
            : (page.first_timestamp == 1000 ? "the session's first"
                                            : "a later one: the count missed the start"));
    // Where the longest pause was, beside what reached the page's decoder.
    {
        double at = first;
        for (std::size_t i = 1; i < times.size() && times[i] < first + 2000; ++i)
            if (times[i] - times[i - 1] == longest) at = times[i - 1];
        std::string keys;
        for (double t : page.key_times_ms)
            if (t < 3000) keys += (keys.empty() ? "" : ", ") + std::to_string(long(t));
        std::printf("start: the longest pause began %.0f ms after the page was found; keyframes reached the "
                    "page's decoder at %s ms (the page's clock, from a few ms earlier)\n",
                    at, keys.empty() ? "-" : keys.c_str());
    }
    // Motion after the start's first 3 s.
    const double from = first + 3000, to = motion_ms;
    std::size_t n = 0;
    for (double t : times) n += t >= from && t < to;
    const double span_s = std::max(0.001, (to - from) / 1000);
    std::printf(
        "motion 1080p 30 fps: shown on A %.1f pictures/s (%zu in %.1f s); page decoder fed %.1f/s over "
        "%.1f s; keyframes asked %ld, received %ld after the first 3 s\n",
        double(n) / span_s, n, span_s, page.decodes / std::max(0.001, page.page_ms / 1000),
        page.page_ms / 1000, long(page.key_requests - double(count_before(page.request_times_ms, 3000))),
        long(page.keys - double(count_before(page.key_times_ms, 3000))));
    std::printf("motion: the page drew %.1f pictures/s, %.1f ms in the canvas calls per picture\n",
                page.draws / std::max(0.001, page.page_ms / 1000),
                page.draws > 0 ? page.draw_ms / page.draws : 0);
    std::printf("motion cpu: A (program + web engine) %.1f %% of a core, B %.1f %%\n", a_cpu, b_cpu);
    return 0;
}

bool click_text_button(DevToolsPage& page, const char* label) {
    auto v = page.evaluate(QString("(() => { const b = [...document.querySelectorAll('button')]"
                                   ".find(b => b.innerText.trim() === '%1'); if (!b) return false; b.click();"
                                   " return true; })()")
                               .arg(label));
    return v && v->toBool();
}

int run(const Options& o) {
    const auto root =
        std::filesystem::temp_directory_path() / ("kestavon-viewer-" + std::to_string(getpid()));
    std::string why;
    auto server = RendezvousProgram::start(KESTAVON_RENDEZVOUS_SERVER, &why);
    if (!server) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    InstanceOptions options;
    options.screen = "1920x1080x24";
    auto a = ProgramInstance::start(o.program, "a", root, *server, &why, options);
    auto b = a ? ProgramInstance::start(o.program, "b", root, *server, &why, options) : nullptr;
    auto c =
        b && o.windows > 1 ? ProgramInstance::start(o.program, "c", root, *server, &why, options) : nullptr;
    if (!b || (o.windows > 1 && !c)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::vector<ProgramInstance*> all = {a.get(), b.get()};
    if (c) all.push_back(c.get());
    std::printf("program %s\nload average %.2f at the start\n", o.program.c_str(), load_average());

    std::unique_ptr<DevToolsPage> session;
    if (int failed = start_and_motion(o, *a, *b, all, session)) return failed;
    const QString session_url = session->url();

    {
        TypingLoop typing(b->display(), milliseconds(100));
        const Soak one = soak("changes, one window", *a, *b, all, o.minutes, o.sample_seconds);
        print_soak("changes, one window", one);
        std::printf("changes, one window: %llu glyphs typed on B\n",
                    static_cast<unsigned long long>(typing.typed()));
    }
    if (o.memory_detail) print_memory_detail("with one window", a->pid());
    {
        // A page of text that stays as it is.
        Typist page(b->display());
        page.show();
        hold(all, milliseconds(2000));  // the last picture on its way
        const Soak still = soak("still, one window", *a, *b, all, o.still_minutes, o.sample_seconds);
        print_soak("still, one window", still);
    }
    if (!c) return 0;

    TypingLoop typing_b(b->display(), milliseconds(100));
    TypingLoop typing_c(c->display(), milliseconds(100));
    const Memory before_second = tree_memory(a->pid());
    // The page it returns may be the first window's: the second one is the
    // window of another session number.
    (void)connect_with_approval(*a, *c, &why);
    std::unique_ptr<DevToolsPage> second;
    for (int round = 0; round < 30 && !second; ++round)
        for (std::uint64_t id = 1; id <= 16 && !second; ++id) {
            auto page = a->session_page(id, milliseconds(60));
            if (page && page->url() != session_url) second = std::move(page);
        }
    if (!second) {
        std::fprintf(stderr, "no second session window: %s\n", why.c_str());
        return 1;
    }
    hold(all, milliseconds(5000));
    const Memory with_second = tree_memory(a->pid());
    std::printf(
        "second window: A RSS %.0f -> %.0f MB (%+.0f), PSS %.0f -> %.0f MB (%+.0f) 5 s after it opened\n",
        before_second.rss_mb, with_second.rss_mb, with_second.rss_mb - before_second.rss_mb,
        before_second.pss_mb, with_second.pss_mb, with_second.pss_mb - before_second.pss_mb);
    const Soak two = soak("changes, two windows", *a, *c, all, o.minutes, o.sample_seconds);
    print_soak("changes, two windows (B here: C, the second window's streaming side)", two);
    if (o.memory_detail) print_memory_detail("with two windows", a->pid());

    // C's owner ends the second session from C's sessions list; A's window
    // stays open and shows the end.
    DevToolsPage* c_main = c->main_page();
    const Memory before_end = tree_memory(a->pid());
    bool ended = false;
    if (c_main) {
        c_main->evaluate("document.querySelector('a[href*=sessions], [data-nav=sessions]')?.click()");
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = click_text_button(*c_main, "Trennen");
            if (!ended) hold(all, milliseconds(200));
        }
    }
    if (!ended || !second->wait_for("document.body.innerText.includes('Fenster schließen')", seconds(20))) {
        std::printf("second session: its end did not show in A's window\n");
        return 0;
    }
    hold(all, milliseconds(5000));
    const Memory after_end = tree_memory(a->pid());
    std::printf(
        "second session ended, its window open: A RSS %.0f -> %.0f MB (%+.0f), PSS %.0f -> %.0f MB (%+.0f)\n",
        before_end.rss_mb, after_end.rss_mb, after_end.rss_mb - before_end.rss_mb, before_end.pss_mb,
        after_end.pss_mb, after_end.pss_mb - before_end.pss_mb);
    if (o.memory_detail) print_memory_detail("after the second session ended", a->pid());
    std::printf("load average %.2f at the end\n", load_average());
    session.reset();
    second.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
        if (!std::strcmp(argv[i], "--program"))
            o.program = next();
        else if (!std::strcmp(argv[i], "--minutes"))
            o.minutes = std::atof(next());
        else if (!std::strcmp(argv[i], "--still-minutes"))
            o.still_minutes = std::atof(next());
        else if (!std::strcmp(argv[i], "--motion-seconds"))
            o.motion_seconds = std::atof(next());
        else if (!std::strcmp(argv[i], "--sample-seconds"))
            o.sample_seconds = std::atof(next());
        else if (!std::strcmp(argv[i], "--windows"))
            o.windows = std::atoi(next());
        else if (!std::strcmp(argv[i], "--inject"))
            o.inject = next();
        else if (!std::strcmp(argv[i], "--memory-detail"))
            o.memory_detail = true;
        else {
            std::fprintf(stderr, "viewer_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (auto why = start_qt_once()) {
        std::fprintf(stderr, "viewer_bench: no display: %s\n", why->c_str());
        return 1;
    }
    return run(o);
}

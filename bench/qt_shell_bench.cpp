// The Qt shell's figures: start-up to the first painted main window, the
// bridge's command round trip, the frame channel at 60 frames of 100 KB a
// second into a page (send → message event latency, CPU of the shell's main
// thread and of the page's renderer process), and bulk throughput.
//
//   qt_shell_bench [seconds of video, default 10]

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtGui/QImage>
#include <QtGui/QScreen>
#include <QtWebEngineCore/QWebEnginePage>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <unistd.h>

#include "shell/qt/tests/qt_harness.h"

using namespace kestavon::desktop;
using namespace kestavon::desktop::qt;
using namespace kestavon::desktop::qt::testkit;
using namespace std::chrono_literals;

namespace {

// utime + stime of a thread or process, in seconds.
double cpu_seconds(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string line;
    std::getline(in, line);
    // The command name in field 2 stands in parentheses and may itself hold blanks or a ")", so
    // the split starts after the last one. Skipping two characters passes the bracket and the
    // blank and leaves field 3 first.
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // The counter follows the field numbers of /proc's stat line: it starts at 3, the process
    // state, and reaches utime at 14 and stime at 15. A short line ends the loop early and leaves
    // the unread values at 0.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    // The kernel counts in clock ticks; at 100 ticks a second, 250 ticks become 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Gives 0 when the process has gone and its stat cannot be read, which ends the climb in
// renderer_cpu_seconds.
long parent_of(long pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(st, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

// The web engine's renderer processes descend from us (through its zygote).
double renderer_cpu_seconds() {
    double total = 0;
    DIR* proc = opendir("/proc");
    // If /proc cannot be opened the condition is null at once, and the sum stays 0.
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::ifstream cmd(base + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes. Reading by iterator keeps them all,
        // and the search below looks past the NULs.
        std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        // Renderers are forked from the engine's zygote and keep its command line.
        if (cmdline.find("QtWebEngineProcess") == std::string::npos) continue;
        long pid = std::atol(e->d_name);
        // Climbs at most six parents and stops at init or at an unreadable process. The step up
        // comes before the comparison, so this process is not counted itself. A renderer below a
        // zygote that we started matches on the second step.
        for (int up = 0; up < 6 && pid > 1; ++up) {
            pid = parent_of(pid);
            if (pid == getpid()) {
                total += cpu_seconds(base + "/stat");
                break;
            }
        }
    }
    if (proc) closedir(proc);
    return total;
}

// Microseconds since the Unix epoch. The page computes its own time from performance.timeOrigin,
// which has the same epoch; a steady clock would share no origin with it.
std::uint64_t wall_micros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Lets main use the test fixture without a test runner: the empty TestBody makes the type
// concrete, and the using lines and forwarding overrides open its members to main.
struct Fixture : ShellTest {
    void TestBody() override {}
    using ShellTest::data_dir_;
    using ShellTest::events_;
    using ShellTest::runtime_;
    using ShellTest::shell_;
    void SetUp() override { ShellTest::SetUp(); }
    void TearDown() override { ShellTest::TearDown(); }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (auto why = start_qt_once()) {
        std::fprintf(stderr, "qt_shell_bench: no display: %s\n", why->c_str());
        return 1;
    }
    Fixture f;
    f.SetUp();
    // Starts after SetUp, so the fixture's own preparation is not in the figures. All four
    // start-up times count from here.
    QElapsedTimer start;
    start.start();
    QtShellOptions o;
    o.assets = &kestavon::desktop::context::test_page_assets();
    o.data_dir = f.data_dir_;
    f.shell_ = std::make_unique<QtShell>(o);
    f.events_ = std::make_unique<TestEvents>(*f.shell_, f.runtime_->executor(), TestEvents::Options{});
    if (!f.shell_->start(*f.events_)) return 1;
    ShellWindow& w = *f.shell_->window("main");
    // Stays at -1 until the page signals loadFinished.
    double loaded_ms = -1;
    QObject::connect(w.page(), &QWebEnginePage::loadFinished, [&] { loaded_ms = static_cast<double>(start.nsecsElapsed()) / 1e6; });
    double built_ms = static_cast<double>(start.nsecsElapsed()) / 1e6;
    // Painted means seen on the screen: the grab must show exactly this colour at (100, 100). A
    // null image counts as not painted yet.
    wait_until([&] {
        QImage shot = w.screen()->grabWindow(w.winId()).toImage();
        return !shot.isNull() && shot.pixelColor(100, 100) == QColor(0x35, 0xe6, 0xd0);
    }, 30s);
    double painted_ms = static_cast<double>(start.nsecsElapsed()) / 1e6;
    wait_js(w, "window.probe && probe.ready");
    double bridge_ms = static_cast<double>(start.nsecsElapsed()) / 1e6;
    std::printf("start-up (from the shell's construction): window built %.0f ms, page loaded %.0f ms, first painted %.0f ms, "
                "bridge ready %.0f ms\n", built_ms, loaded_ms, painted_ms, bridge_ms);

    // The calls run one after another, each awaited before the next. After sorting, index 1000 of
    // 2000 is the median, 1980 the 99th percentile and 1999 the maximum.
    auto rt = await_js(w, "(async () => { const t = []; for (let i = 0; i < 2000; i++) { const t0 = performance.now();"
                          " await probe.invoke('echo', {i}); t.push(performance.now() - t0); }"
                          " t.sort((a, b) => a - b); return [t[1000], t[1980], t[1999]]; })()", 60s);
    std::printf("bridge round trip (invoke → reply, 2000 calls): median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                rt["v"][0].toDouble(), rt["v"][1].toDouble(), rt["v"][2].toDouble());

    // The page measures each message's latency against the send time in its first 8 bytes.
    auto ch = await_js(w, "probe.call('frameChannel').then(c => probe.openSocket(c.url).then(ws => {"
                          " window.lat = []; window.bytes = 0; ws.onmessage = m => { const now = (performance.timeOrigin + performance.now()) * 1000;"
                          " window.bytes += m.data.byteLength; window.lat.push(now - Number(new DataView(m.data).getBigUint64(0, true))); };"
                          " window.benchWs = ws; return c.channel; }))");
    // The quotes turn the channel's name into a JSON string, so abc is passed as "abc".
    std::string arg = "\"" + ch["v"].toString().toStdString() + "\"";
    std::shared_ptr<kestavon::desktop::FrameChannel> channel;
    // The condition also stores what it finds, so the channel is at hand once the wait ends; null
    // afterwards means it never turned up.
    wait_until([&] { return (channel = f.shell_->frame_channel(arg)) != nullptr; });
    if (!channel) return 1;

    // Written by the sending coroutine and read by this thread while it waits, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    auto paced = [&, frames = seconds * 60]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < frames; ++i) {
            std::vector<std::uint8_t> packet(25 + 100'000, static_cast<std::uint8_t>(i));
            // Stamped before the send, so time spent waiting in the channel is part of the
            // latency. The bytes go in host order and the page reads them as little-endian.
            std::uint64_t now = wall_micros();
            std::memcpy(packet.data(), &now, sizeof now);
            // A failed send ends the loop, yet done is still set below, so main does not wait out
            // its limit. Only successful sends are counted.
            if (!co_await channel->send(std::move(packet))) break;
            ++sent;
            // Each deadline follows from the previous one, not from the current time, so a late
            // frame does not shift those after it. At 16,667 µs a frame, 600 frames take about 10
            // s.
            next += std::chrono::microseconds(16'667);
            timer.expires_at(next);
            co_await timer.async_wait(asio::use_awaitable);
        }
        done = true;
    };
    // On Linux the main thread's id equals the process id, so this path covers that thread alone
    // and leaves out the process's other threads.
    double main_before = cpu_seconds("/proc/self/task/" + std::to_string(getpid()) + "/stat");
    double renderer_before = renderer_cpu_seconds();
    QElapsedTimer video;
    video.start();
    asio::co_spawn(f.runtime_->executor(), paced, asio::detached);
    wait_until([&] { return done.load(); }, std::chrono::seconds(seconds + 30));
    // The last frames may still be on their way when the sender is done. The count is final by
    // then, because done is set after the last increment.
    wait_js(w, QStringLiteral("window.lat.length >= %1").arg(sent.load()), 5s);
    double wall = static_cast<double>(video.nsecsElapsed()) / 1e9;
    double main_cpu = cpu_seconds("/proc/self/task/" + std::to_string(getpid()) + "/stat") - main_before;
    double renderer_cpu = renderer_cpu_seconds() - renderer_before;
    // Sorts a copy, so window.lat keeps the arrival order for the first and last five. The index
    // is capped at the last element: with 600 values, q(0.99) reads index 594. Dividing by 1000
    // turns µs into ms.
    auto stats = js(w, "(() => { const t = window.lat.slice().sort((a, b) => a - b); const q = p => t[Math.min(t.length - 1, Math.floor(p * t.length))] / 1000;"
                       " return [t.length, q(0.5), q(0.99), t[t.length - 1] / 1000, window.bytes, window.lat.slice(0, 5).map(x => x / 1000), window.lat.slice(-5).map(x => x / 1000)]; })()").toArray();
    std::printf("frame channel, 60 × 100 KB/s for %.1f s: %d sent, %d received (%.1f MB), latency median %.2f ms, "
                "p99 %.2f ms, max %.2f ms\n",
                wall, sent.load(), stats[0].toInt(), stats[4].toDouble() / 1e6, stats[1].toDouble(), stats[2].toDouble(),
                stats[3].toDouble());
    std::printf("  first latencies %s, last %s\n", QJsonDocument(stats[5].toArray()).toJson(QJsonDocument::Compact).constData(),
                QJsonDocument(stats[6].toArray()).toJson(QJsonDocument::Compact).constData());
    std::printf("  CPU: shell main thread %.1f %%, web engine processes %.1f %% of one core\n", 100 * main_cpu / wall,
                100 * renderer_cpu / wall);

    // Bulk: 100 KB packets back to back for 3 s.
    js(w, "(window.lat = [], window.bytes = 0, 0)");
    // Must be reset before the next coroutine starts; a leftover true would end the wait for it at
    // once.
    done = false;
    sent = 0;
    auto bulk = [&]() -> asio::awaitable<void> {
        auto until = std::chrono::steady_clock::now() + 3s;
        // No timer here: awaiting each send is what holds the sender back. The limit is checked
        // between sends, so the last one may run past 3 s.
        while (std::chrono::steady_clock::now() < until) {
            std::vector<std::uint8_t> packet(100'025, 1);
            std::uint64_t now = wall_micros();
            std::memcpy(packet.data(), &now, sizeof now);
            if (!co_await channel->send(std::move(packet))) break;
            ++sent;
        }
        done = true;
    };
    QElapsedTimer bulk_time;
    bulk_time.start();
    asio::co_spawn(f.runtime_->executor(), bulk, asio::detached);
    wait_until([&] { return done.load(); }, 30s);
    wait_js(w, QStringLiteral("window.lat.length >= %1").arg(sent.load()), 10s);
    // Taken after the wait for the page, so the rate covers arrival and not just sending. 3,000
    // messages are 300.075 MB, which over 3 s gives about 100 MB/s.
    double bulk_s = static_cast<double>(bulk_time.nsecsElapsed()) / 1e9;
    double bytes = js(w, "window.bytes").toDouble();
    std::printf("frame channel bulk: %d messages of 100 KB, %.0f MB/s into the page (%.0f frames/s)\n", sent.load(),
                bytes / 1e6 / bulk_s, sent.load() / bulk_s);
    // _Exit flushes no stdio buffers and runs no destructors, so the output is flushed and the
    // fixture torn down by hand first.
    std::fflush(stdout);
    f.TearDown();
    std::_Exit(0);
}

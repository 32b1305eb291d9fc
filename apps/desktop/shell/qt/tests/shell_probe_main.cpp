// The program's life around the Qt shell with the stand-in handlers, for the
// start-up tests: KESTAVON_PROBE_FAIL_SETUP makes the setup hook fail,
// "--minimized" starts hidden; KESTAVON_PROBE_SCRIPT is run in the main page
// once it is ready, its value printed as "probe: <json>", after which the
// program quits through the tray's quit. Without a script it prints the main
// window's state once it is out of sight (or after 10 s) and quits.
#include <QtCore/QTimer>
#include <QtWebEngineCore/QWebEnginePage>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "shell/qt/program.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/shell_window.h"
#include "shell/qt/tests/test_events.h"

namespace kestavon::desktop::context {
const AssetSet& test_page_assets();
}

using namespace kestavon::desktop;

namespace {

// Prints the main window's state once it is out of sight, or after 10 s.
void print_window_state(qt::QtShell& shell) {
    auto* poll = new QTimer(&shell);
    auto started = std::chrono::steady_clock::now();
    QObject::connect(poll, &QTimer::timeout, &shell, [&shell, poll, started] {
        qt::ShellWindow* w = shell.window("main");
        bool out_of_sight = w && (w->isMinimized() || !w->isVisible());
        if (!out_of_sight && std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) return;
        poll->stop();
        std::printf("probe: main visible=%d minimized=%d\n", w && w->isVisible(), w && w->isMinimized());
        std::fflush(stdout);
        if (!std::getenv("KESTAVON_PROBE_SCRIPT")) shell.exit(0);
    });
    poll->start(100);
}

void run_script(qt::QtShell& shell, qt::testkit::TestEvents& events, QString script) {
    qt::ShellWindow* w = shell.window("main");
    if (!w) return;
    auto poll = new QTimer(w);
    QObject::connect(poll, &QTimer::timeout, w, [w, poll, script, &events] {
        w->page()->runJavaScript(QStringLiteral("!!(window.probe && window.probe.ready)"), [=, &events](const QVariant& ready) {
            if (!ready.toBool() || !poll->isActive()) return;
            poll->stop();
            w->page()->runJavaScript(QStringLiteral("JSON.stringify(%1)").arg(script), [&events](const QVariant& v) {
                std::printf("probe: %s\n", v.toString().toUtf8().constData());
                std::fflush(stdout);
                events.on_tray_quit();
            });
        });
    });
    poll->start(50);
}

}  // namespace

int main(int argc, char** argv) {
    static asio::io_context io;
    static auto work = asio::make_work_guard(io);
    static std::thread runtime([] { io.run(); });
    runtime.detach();
    qt::testkit::TestEvents::Options options;
    if (const char* fail = std::getenv("KESTAVON_PROBE_FAIL_SETUP")) options.fail_setup = fail;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--minimized") == 0) options.start_minimized = true;
    qt::ProgramParts parts;
    parts.assets = &context::test_page_assets();
    parts.make_events = [options](qt::QtShell& shell) {
        auto events = std::make_unique<qt::testkit::TestEvents>(shell, io.get_executor(), options);
        QTimer::singleShot(0, &shell, [&shell] { print_window_state(shell); });
        if (const char* script = std::getenv("KESTAVON_PROBE_SCRIPT"))
            QTimer::singleShot(0, &shell, [&shell, e = events.get(), s = QString::fromUtf8(script)] { run_script(shell, *e, s); });
        return events;
    };
    qt::run_program(argc, argv, std::move(parts));
}

#include "shell/qt/program.h"

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "identity/data_dir.h"
#include "runtime/logging.h"
#include "shell/builtin_defaults.h"
#include "shell/context/app_config.h"
#include "shell/installation.h"
#include "shell/process_start.h"
#include "shell/qt/app_icon.h"
#include "shell/qt/asset_scheme.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/stop_signals.h"
#include "shell/qt/web_profile.h"
#include "shell/settings.h"
#include "shell/single_instance.h"

namespace kestavon::desktop::qt {
namespace {

std::shared_ptr<spdlog::logger> log() { return rt::logger("kestavon_desktop_qt"); }

// The shell's shutdown returns once the web storage is written (the engine's
// own end does not wait for it); the application object goes last, its end
// shutting the web engine down. The shell object itself stays, for runtime
// threads that may still call it.
[[noreturn]] void leave(QtShell* shell, int code) {
    if (shell) shell->shutdown();
    delete QCoreApplication::instance();
    leave_process(code);
}

[[noreturn]] void fail(QtShell* shell, const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    leave(shell, kStartupFailureExitCode);
}

std::string start_failure(const std::string& why) { return build_failure_line(why); }

// Until the application exists, a fatal Qt message (no display, no platform
// plugin) is a failed start of the program, not a crash.
void startup_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // The application object is only half built here: it is left alone.
    if (type == QtFatalMsg) fail_startup(start_failure(message.toStdString()));
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Qt's own messages join the program's log.
void log_messages(QtMsgType type, const QMessageLogContext& where, const QString& message) {
    static auto qt_log = rt::logger("kestavon_desktop_qt::qt");
    std::string text = message.toStdString();
    const char* category = where.category ? where.category : "default";
    // The web engine's report of its graphics set-up (two dozen lines at
    // every start) is for looking into a problem, not for every run.
    if (type == QtInfoMsg && std::strcmp(category, "qt.webenginecontext") == 0) type = QtDebugMsg;
    switch (type) {
        case QtDebugMsg: qt_log->debug("{}: {}", category, text); break;
        case QtInfoMsg: qt_log->info("{}: {}", category, text); break;
        case QtWarningMsg: qt_log->warn("{}: {}", category, text); break;
        case QtCriticalMsg: qt_log->error("{}: {}", category, text); break;
        case QtFatalMsg:
            qt_log->critical("{}: {}", category, text);
            qt_log->flush();
            break;
    }
}

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool has_argument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && std::strcmp(argv[i], wanted) == 0) return true;
    return false;
}

// One program per data directory: the lock for this one, none when the
// folder cannot be locked (the program runs unguarded then, as before), or
// the end of this start when another program holds the directory, after it
// was asked to show its main window. Before the window system starts: a
// second start needs no display to say so.
std::optional<InstanceLock> hold_data_dir(const std::filesystem::path& dir, bool after_install,
                                          const Timings& timings) {
    auto taken = after_install
                     ? take_instance_lock_waiting(
                           dir, timings.instance_handover, timings.instance_handover_poll,
                           *rt::steady_clock(),
                           [](rt::Clock::duration pause) { std::this_thread::sleep_for(pause); })
                     : take_instance_lock(dir);
    if (taken) {
        if (!taken->request_socket_problem().empty())
            log()->warn("ein zweiter Start kann das Hauptfenster nicht zeigen lassen error=\"{}\"",
                        taken->request_socket_problem());
        return std::move(taken).value();
    }
    if (taken.error().kind == InstanceLockError::Kind::Unusable) {
        log()->warn("Datenordner nicht gegen einen zweiten Start gesperrt error=\"{}\"", taken.error().text);
        return std::nullopt;
    }
    if (ask_running_instance_to_show(dir, timings.instance_answer) == ShowAnswer::Taken) {
        log()->info("das laufende Programm zeigt sein Hauptfenster data_dir=\"{}\"", dir.string());
    } else {
        log()->warn("das laufende Programm antwortet nicht data_dir=\"{}\"", dir.string());
    }
    fail_startup("KESTAVON läuft bereits mit diesem Datenordner");
}

}  // namespace

void run_program(int argc, char** argv, ProgramParts parts) {
    auto data_dir = identity::data_dir(identity::process_environment());
    std::optional<InstanceLock> instance;
    if (data_dir)
        instance = hold_data_dir(*data_dir, has_argument(argc, argv, kAfterInstallArgument), parts.timings);
    WebEngineEnvironment environment =
        parts.environment ? std::move(*parts.environment) : prepare_web_engine_environment();
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(startup_messages);
    auto* app = new QApplication(argc, argv);
    qInstallMessageHandler(log_messages);
    choose_scene_graph_renderer(std::move(environment));
    // Hiding the main window and closing session windows must not end the loop.
    app->setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName(qs(context::kProductName));
    QApplication::setApplicationVersion(qs(context::kVersion));
    QApplication::setDesktopFileName(QStringLiteral("kestavon"));
    QApplication::setWindowIcon(app_icon());

    QtShellOptions options;
    options.assets = parts.assets;
    options.timings = parts.timings;
    options.default_settings_json =
        settings_to_json(default_settings(identity::process_environment(), builtin_defaults())).dump();
    if (data_dir) {
        options.data_dir = *data_dir;
    } else {
        log()->warn("kein Datenverzeichnis, Webspeicher der Fenster flüchtig");
    }
    handle_stop_signals(app, [](int sig) {
        log()->info("Signal {} erhalten, KESTAVON wird beendet", sig);
        QCoreApplication::exit(0);
    });
    auto* shell = new QtShell(options);
    std::unique_ptr<ShellEvents> events = parts.make_events(*shell);
    if (auto started = shell->start(*events); !started) fail(shell, start_failure(started.error()));
    // A second start asks for the main window, as the tray's "KESTAVON öffnen" does.
    if (instance && instance->request_socket() >= 0) {
        auto* requests = new QSocketNotifier(instance->request_socket(), QSocketNotifier::Read, shell);
        QObject::connect(
            requests, &QSocketNotifier::activated, shell, [fd = instance->request_socket(), &events] {
                if (accept_show_requests(fd) == 0) return;
                log()->info("zweiter Start mit diesem Datenordner, das Hauptfenster wird gezeigt");
                events->on_tray_open();
            });
    }

    QTimer::singleShot(0, shell, [shell, &events] {
        auto ready = events->on_ready();
        if (!ready) fail(shell, "KESTAVON: Einrichtung fehlgeschlagen: " + ready.error());
    });
    int code = QApplication::exec();
    leave(shell, code);
}

}  // namespace kestavon::desktop::qt

#include "shell/qt/program.h"

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "identity/data_dir.h"
#include "runtime/logging.h"
#include "shell/builtin_defaults.h"
#include "shell/context/app_config.h"
#include "shell/process_start.h"
#include "shell/qt/app_icon.h"
#include "shell/qt/asset_scheme.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/stop_signals.h"
#include "shell/qt/web_profile.h"
#include "shell/settings.h"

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

}  // namespace

void run_program(int argc, char** argv, ProgramParts parts) {
    prepare_web_engine_environment();
    register_app_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(startup_messages);
    auto* app = new QApplication(argc, argv);
    qInstallMessageHandler(log_messages);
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
    auto data_dir = identity::data_dir(identity::process_environment());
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

    QTimer::singleShot(0, shell, [shell, &events] {
        auto ready = events->on_ready();
        if (!ready) fail(shell, "KESTAVON: Einrichtung fehlgeschlagen: " + ready.error());
    });
    int code = QApplication::exec();
    leave(shell, code);
}

}  // namespace kestavon::desktop::qt

#include "shell/qt/web_profile.h"

#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtQuick/QQuickWindow>
#include <QtWebEngineCore/QWebEngineDownloadRequest>
#include <QtWebEngineCore/QWebEngineProfile>
#include <QtWebEngineCore/QWebEngineSettings>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "runtime/logging.h"
#include "shell/context/app_config.h"

// Last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>

namespace kestavon::desktop::qt {
namespace {

std::filesystem::path profile_root(const std::filesystem::path& data_dir) {
    return data_dir / "webview";
}

}  // namespace

std::filesystem::path web_storage_lock_file(const std::filesystem::path& data_dir) {
    return profile_root(data_dir) / "Local Storage" / "leveldb" / "LOCK";
}

QWebEngineProfile* make_web_profile(const std::optional<std::filesystem::path>& data_dir,
                                    QWebEngineUrlSchemeHandler* scheme, QObject* parent) {
    QWebEngineProfile* profile = nullptr;
    if (data_dir) {
        profile = new QWebEngineProfile(QStringLiteral("kestavon"), parent);
        auto root = profile_root(*data_dir);
        profile->setPersistentStoragePath(QString::fromStdString(root.string()));
        profile->setCachePath(QString::fromStdString((root / "cache").string()));
    } else {
        profile = new QWebEngineProfile(parent);
    }
    // The assets come from memory; nothing from the network is worth keeping.
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    profile->installUrlSchemeHandler(
        QByteArray(context::kScheme.data(), static_cast<qsizetype>(context::kScheme.size())), scheme);
    QObject::connect(profile, &QWebEngineProfile::downloadRequested, profile,
                     [](QWebEngineDownloadRequest* download) { download->cancel(); });

    auto* s = profile->settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);  // "ID kopieren"
    s->setAttribute(QWebEngineSettings::LocalStorageEnabled, true);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);  // the call's remote audio
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    return profile;
}

namespace {

bool user_bus_exists() {
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime_dir || !*runtime_dir) return false;
    struct stat st {};
    return ::stat((std::string(runtime_dir) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

namespace {

// Whether Qt will draw on X11: the platform named is xcb, or none is named
// and no Wayland compositor is there to be chosen first.
bool xcb_platform() {
    if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform)
        return std::string_view(platform).starts_with("xcb");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !wayland || !*wayland;
}

// Whether the X server lets clients render directly (DRI3 or DRI2): without
// it, every OpenGL context of ours would be Mesa's software rasteriser in
// our own process (so under Xvfb).
// The connection stays open in *probe.
bool direct_rendering(std::shared_ptr<void>* probe) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return true;  // Qt will report the display; nothing to decide here
    *probe = std::shared_ptr<void>(display, [](void* d) { XCloseDisplay(static_cast<Display*>(d)); });
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(display, "DRI3", &opcode, &event, &error) ||
           XQueryExtension(display, "DRI2", &opcode, &event, &error);
}

}  // namespace

WebEngineEnvironment prepare_web_engine_environment() {
    WebEngineEnvironment environment;
    std::string flags;
    if (const char* existing = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS")) flags = existing;
    // One render process for all our windows: every page is of our one
    // origin, and a process of its own per window costs some 90 MB resident
    // (the engine's libraries and heaps counted again), some 25 MB of it its
    // own. A crash of that process ends every session window's session and
    // reloads the main window, as an ended process of a window did for it.
    for (const char* flag : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                             "--disable-backgrounding-occluded-windows", "--process-per-site"}) {
        if (flags.find(flag) != std::string::npos) continue;
        if (!flags.empty()) flags += ' ';
        flags += flag;
    }
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1);
    // Where OpenGL could only run on the CPU, the windows need none: the
    // engine composites in software there anyway, and loading the software
    // rasteriser (LLVM with it) costs some 60 MB resident. A choice of the
    // user's stays.
    if (!std::getenv("QT_XCB_GL_INTEGRATION") && xcb_platform() && !direct_rendering(&environment.x_probe_)) {
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        environment.gl_left_out_ = true;
        // The windows' scene graph then draws in software from the first one.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // With no session bus named and none at its standard place, libdbus would
    // try to launch one on first use (Qt's accessibility asks during the first
    // window's layout), which can block the start for minutes. Naming a bus
    // that cannot exist makes that first use fail at once; the tray then falls
    // back as it does without a notifier host.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") && !user_bus_exists())
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestavon-no-session-bus", 0);
    return environment;
}

namespace {

// OpenGL drawn on the CPU: what Mesa and the engine's own fallback call theirs.
bool software_renderer(std::string_view renderer) {
    for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "SwiftShader", "Software Rasterizer"})
        if (renderer.find(name) != std::string_view::npos) return true;
    return false;
}

}  // namespace

bool choose_scene_graph_renderer(WebEngineEnvironment environment) {
    // Qt holds its own connection by now.
    environment.x_probe_.reset();
    // Without OpenGL on X11 there is nothing to ask. Qt has read the switch
    // by now: the programs this one starts (a browser for a link) must not
    // inherit it.
    const char* integration = std::getenv("QT_XCB_GL_INTEGRATION");
    const bool no_gl = integration && std::string_view(integration) == "none";
    if (environment.gl_left_out_) unsetenv("QT_XCB_GL_INTEGRATION");
    // A choice of the user's (QT_QUICK_BACKEND, QSG_RHI_BACKEND) stays.
    if (std::getenv("QT_QUICK_BACKEND") || std::getenv("QSG_RHI_BACKEND")) return false;
    std::string renderer;
    if (!no_gl) {
        QOffscreenSurface surface;
        surface.create();
        QOpenGLContext context;
        if (context.create() && context.makeCurrent(&surface)) {
            if (const auto* name = context.functions()->glGetString(GL_RENDERER))
                renderer = reinterpret_cast<const char*>(name);
            context.doneCurrent();
        }
    }
    const bool software = renderer.empty() || software_renderer(renderer);
    if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    rt::logger("kestavon_desktop_qt")
        ->debug("OpenGL: {}; Fenster zeichnen {}", renderer.empty() ? "keines" : renderer,
                software ? "ohne OpenGL" : "mit OpenGL");
    return software;
}

}  // namespace kestavon::desktop::qt

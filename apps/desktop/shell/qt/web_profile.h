#pragma once
// The one web profile of the app's windows. With a data directory it is a
// named persistent profile in <data dir>/webview, so localStorage (the theme
// choice) survives a restart and two data directories keep theirs apart;
// without one it keeps nothing. The profile must be deleted only after every
// view on it, which the shell's shutdown does.

#include <filesystem>
#include <memory>
#include <optional>

class QObject;
class QWebEngineProfile;
class QWebEngineUrlSchemeHandler;

namespace kestavon::desktop::qt {

QWebEngineProfile* make_web_profile(const std::optional<std::filesystem::path>& data_dir,
                                    QWebEngineUrlSchemeHandler* scheme, QObject* parent);

// The LOCK file of the profile's localStorage database, which the web engine
// holds open while the database is.
std::filesystem::path web_storage_lock_file(const std::filesystem::path& data_dir);

// What the environment's preparation decided, for the step once the
// QApplication exists. It holds the connection that asked the X server about
// direct rendering until then: an X server that resets when its last client
// leaves (a bare Xvfb) would otherwise be resetting just as Qt connects, and
// Qt's connection would fail.
class WebEngineEnvironment {
public:
    WebEngineEnvironment() = default;

private:
    friend WebEngineEnvironment prepare_web_engine_environment();
    friend bool choose_scene_graph_renderer(WebEngineEnvironment environment);
    bool gl_left_out_ = false;
    std::shared_ptr<void> x_probe_;
};

// Chromium switches the process needs, added to QTWEBENGINE_CHROMIUM_FLAGS
// before the QApplication exists: a hidden main window must keep running its
// timers and answering events. As root the sandbox cannot run. On an X
// server without direct rendering (Xvfb, a machine without a GPU driver) Qt
// loads no OpenGL at all (QT_XCB_GL_INTEGRATION=none, unless set already).
// Call it while the process has one thread (it sets the environment).
WebEngineEnvironment prepare_web_engine_environment();

// After the QApplication exists and before the first window: where OpenGL
// runs on the CPU (llvmpipe under Xvfb, a machine without a GPU) or not at
// all, the windows' scene graph draws in software. The web engine then
// composites in software too, as it does there anyway (it refuses such
// OpenGL for itself): drawing its pictures through llvmpipe once more took
// half of a session window's CPU. Whether it chose software.
bool choose_scene_graph_renderer(WebEngineEnvironment environment);

}  // namespace kestavon::desktop::qt

#pragma once
// The one web profile of the app's windows. With a data directory it is a
// named persistent profile in <data dir>/webview, so localStorage (the theme
// choice) survives a restart and two data directories keep theirs apart;
// without one it keeps nothing. The profile must be deleted only after every
// view on it, which the shell's shutdown does.

#include <filesystem>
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

// Chromium switches the process needs, added to QTWEBENGINE_CHROMIUM_FLAGS
// before the QApplication exists: a hidden main window must keep running its
// timers and answering events. As root the sandbox cannot run.
void prepare_web_engine_environment();

}  // namespace kestavon::desktop::qt

#pragma once
// The program's life on the main thread: the QApplication as the event loop,
// the Qt shell with its main window and tray, the setup hook once the loop
// runs, and the end through _Exit once the windows, then the web profile,
// are gone, the web storage is written and the logs are flushed.
//
// Exit codes: the exit request's code; 101 for every failure of the start
// ("KESTAVON konnte nicht gestartet werden: …" when the window system cannot
// be built, "KESTAVON: Einrichtung fehlgeschlagen: …" when the setup hook
// fails), the line written to standard error.

#include <functional>
#include <memory>
#include <optional>

#include "shell/context/asset_set.h"
#include "shell/qt/timings.h"
#include "shell/qt/web_profile.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop::qt {

class QtShell;

struct ProgramParts {
    const context::AssetSet* assets = nullptr;
    // Builds the program's handlers once the shell exists (main thread). They
    // live until the process ends.
    std::function<std::unique_ptr<ShellEvents>(QtShell&)> make_events;
    Timings timings;
    // The environment as prepared while the process had one thread; prepared
    // by run_program where not given.
    std::optional<WebEngineEnvironment> environment;
};

[[noreturn]] void run_program(int argc, char** argv, ProgramParts parts);

}  // namespace kestavon::desktop::qt

// The program: the desktop shell's handlers on the Qt window system, the
// embedded frontend in its windows.
#include <memory>

#include "shell/qt/program.h"
#include "shell/qt/qt_shell.h"
#include "shell/qt/web_profile.h"
#include "runtime/runtime.h"
#include "shell/desktop_app.h"
#include "shell/desktop_program.h"

namespace kestavon::desktop::context {
const AssetSet& frontend_assets();
}

int main(int argc, char** argv) {
    using namespace kestavon;
    // Environment first, while this is the only thread.
    auto environment = desktop::qt::prepare_web_engine_environment();
    // Also starts libsodium, before any thread uses a key, SPAKE2 or a
    // random number.
    desktop::prepare_process();
    // Lives until the process leaves through _Exit.
    auto* runtime = new rt::Runtime();
    desktop::qt::ProgramParts parts;
    parts.environment = std::move(environment);
    parts.assets = &desktop::context::frontend_assets();
    // Copied now: the window system rewrites argv when it builds its application.
    parts.make_events = [runtime, args = desktop::program_arguments(argc, argv)](
                            desktop::qt::QtShell& shell) -> std::unique_ptr<desktop::ShellEvents> {
        return std::make_unique<desktop::DesktopApp>(*runtime,
                                                     desktop::program_config(*runtime, shell, args));
    };
    desktop::qt::run_program(argc, argv, std::move(parts));
}

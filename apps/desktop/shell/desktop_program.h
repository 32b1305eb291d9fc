#pragma once
// What the program's main needs of the desktop shell besides DesktopApp:
//
//   int main(int argc, char** argv) {
//       kestavon::desktop::prepare_process();
//       kestavon::rt::Runtime runtime;
//       auto args = program_arguments(argc, argv);  // before the window system sees argv
//       … the window system, with a factory that makes
//       std::make_unique<DesktopApp>(runtime, program_config(runtime, shell, args))
//       once its WebviewShell exists; its setup hook is on_ready() …
//   }

#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "shell/app_context.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

// Start-up before any other thread exists: portable mode beside the running
// program, then the one log output on standard output (SPDLOG_LEVEL,
// NO_COLOR), then libsodium. Notes on filter pieces that do not parse go to
// standard error. A log output that cannot be installed, or libsodium that
// cannot start, ends the process with 101.
void prepare_process();

// The program's configuration: the process's environment and arguments, the
// build's default server values, the host name, the X11 backend on the
// runtime's blocking pool, the system's avahi daemon, the real time limits
// and the running program for the installation. `shell` must live as long as
// the process (the window system's does).
DesktopConfig program_config(rt::Runtime& runtime, WebviewShell& shell, std::vector<std::string> args);

// The arguments after the program's name. Taken before the window system
// builds its application: Qt removes the arguments it knows ("-session",
// "-platform", "-display" and their values) from argv in place, leaving null
// slots behind. A null slot is skipped.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kestavon::desktop

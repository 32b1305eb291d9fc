#pragma once
// What the program does before the window system starts: portable mode, and
// how the process ends.
//
// Every start-up failure writes one line to standard error and ends the
// process with exit code 101; the event loop's end leaves with the code of its
// exit request. The process always leaves through _Exit after the logs are
// flushed: no destructor of the runtime, the core or the window system runs,
// so nothing can hang or crash on the way out.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestavon::desktop {

inline constexpr int kStartupFailureExitCode = 101;

// The running executable's path, links resolved; none when it cannot be
// determined.
std::optional<std::filesystem::path> current_exe_path();

// When KESTAVON_DATA_DIR is absent from the environment (present but empty
// counts as present) and `exe_folder` holds a directory "portable" (links
// followed), sets KESTAVON_DATA_DIR to exactly that path, unnormalised, for
// this process and the programs it starts. Call before other threads exist.
// True when portable mode was switched on. Failures are silent: logging is
// not set up yet.
bool apply_portable_mode(const std::filesystem::path& exe_folder);

// The line for a failed build of the application.
std::string build_failure_line(std::string_view shell_error);

// Flushes every logger and both standard streams, then _Exit(code).
[[noreturn]] void leave_process(int code);

// Writes `line` and a line break to standard error, then leave_process(101).
[[noreturn]] void fail_startup(std::string_view line);

// Prepares the crypto library with `start` (identity::start_crypto in the
// program) before any thread uses it. Without it nothing can run: when
// `start` fails the start fails.
void start_crypto_or_fail(const std::function<bool()>& start);

}  // namespace kestavon::desktop

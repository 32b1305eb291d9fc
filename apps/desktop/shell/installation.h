#pragma once
// Installing the program for the current user (no administrator rights):
// the program copied into ~/.local/lib/kestavon/, a launcher entry, on request
// the autostart entry, a portable data folder carried over into the data
// folder the installed copy uses, and the installed copy started. Nothing
// here runs an external tool or a shell. See install_paths.h for the places.

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "identity/data_dir.h"
#include "runtime/result.h"
#include "shell/commit_gate.h"

namespace kestavon::desktop {

// What the installation reads of the process: its environment (HOME, the XDG
// variables, KESTAVON_DATA_DIR) and the running program's path.
struct InstallContext {
    identity::EnvLookup env;
    std::optional<std::filesystem::path> running_exe;  // canonical; none when unknown
};

// The context of this process.
InstallContext process_install_context();

struct InstallStatus {
    bool installed = false;  // the running program is the installed one
    bool portable = false;   // KESTAVON_DATA_DIR is present, whatever its value
    bool autostart = false;  // the autostart entry exists
    std::string install_dir;  // the program folder, or "" without HOME
    bool supported = true;
};

// Never fails: what cannot be determined counts as false (or "").
InstallStatus install_status(const InstallContext& ctx);
// {installed, portable, autostart, install_dir, supported} in this order.
nlohmann::ordered_json install_status_json(const InstallStatus& status);

// The installation, blocking (for the blocking pool). Each step runs only
// after the ones before succeeded; nothing done is undone on a failure. The
// result is the installed program's path. Errors: "EXE-Pfad unbekannt",
// "kein Programmverzeichnis", the system's text for a folder that cannot be
// made, "Kopieren: {}", "Ablegen: {}", "Daten übernehmen: {}",
// "kein Datenverzeichnis", the launcher's and the autostart entry's write
// errors, "Start: {}".
//
// The carry-over runs when KESTAVON_DATA_DIR holds a non-empty value and the
// target data folder holds no device identity yet; it is skipped when the two
// folders are the same and refused when one lies inside the other (a copy
// into itself would fill the disk).
//
// With a `gate`, the work can be called off up to its first lasting step:
// the program is copied beside its target first, and the gate is entered
// before that copy is renamed into place (or, with the program already in
// place, before the data is carried over). Called off, it removes the copy,
// leaves everything else as it was, starts nothing and fails with
// "abgebrochen".
rt::Result<std::filesystem::path, std::string> install_to_programs(const InstallContext& ctx, bool autostart,
                                                                   CommitGate* gate = nullptr);

// The argument the installed copy is started with: it takes over the data
// directory from the copy that installed it, which ends shortly after.
inline constexpr const char* kAfterInstallArgument = "--after-install";

// Starts `program` (an absolute path) with kAfterInstallArgument, in its own session,
// standard input from /dev/null, no descriptor above 2 inherited, the
// environment of this process without KESTAVON_DATA_DIR; no shell. It is not
// waited for. The error is the system's text.
rt::Result<void, std::string> launch_detached(const std::filesystem::path& program);

}  // namespace kestavon::desktop

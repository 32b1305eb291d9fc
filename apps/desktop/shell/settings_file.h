#pragma once
// settings.json in the data directory: where it is, how it is read at start
// and how a save writes it.

#include <filesystem>
#include <optional>
#include <string>

#include "identity/data_dir.h"
#include "runtime/result.h"
#include "shell/commit_gate.h"
#include "shell/settings_rules.h"

namespace kestavon::desktop {

// <data dir>/settings.json; asking creates the data directory. None when the
// data directory cannot be determined or created.
std::optional<std::filesystem::path> settings_path(const identity::EnvLookup& env);

// The settings at start; never fails. No data directory or no file: the
// defaults, silently. A file that exists but cannot be read (no permission,
// an I/O error, over 1 MiB) or that the reader refuses: a warning (target
// kestavon_desktop_lib::settings, with the error and where the file now is),
// the file moved aside so that the next save cannot overwrite it, and the
// defaults. It goes to settings.json.broken, or to settings.json.broken.N
// (1, 2, ...) when that is taken: an earlier copy is never replaced. The
// defaults are never merged into a file's values.
Settings load_settings(const identity::EnvLookup& env, const BuiltinDefaults& builtin);

// The same for a known path (tests, and load_settings itself).
Settings load_settings_from(const std::filesystem::path& path, const identity::EnvLookup& env,
                            const BuiltinDefaults& builtin);

// Replaces the file at `path` with settings_file_text(settings): written to
// the sibling "settings.tmp", flushed to disk, renamed over the file and the
// folder flushed, so a crash leaves the old or the new file, never a torn
// one. The error is the system's text. A `gate` is entered before the
// rename (see replace_file).
rt::Result<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& settings,
                                                  CommitGate* gate = nullptr);

}  // namespace kestavon::desktop

#pragma once
// The autostart entry: a Desktop Entry in $XDG_CONFIG_HOME/autostart that
// starts the program with "--minimized" when the user logs in.

#include <filesystem>
#include <string>

#include "runtime/result.h"
#include "shell/installation.h"

namespace kestavon::desktop {

// Enabling names the running program ("EXE-Pfad unbekannt" when its path is
// unknown); disabling deletes the entry, and an entry that does not exist
// counts as deleted. Other errors: the system's text. Blocking.
rt::Result<void, std::string> set_autostart_entry(const InstallContext& ctx, bool enabled);

// Writes the entry for `program`.
rt::Result<void, std::string> write_autostart_entry(const InstallContext& ctx, const std::filesystem::path& program);

// Whether the entry exists (whatever program it names).
bool autostart_exists(const InstallContext& ctx);

}  // namespace kestavon::desktop

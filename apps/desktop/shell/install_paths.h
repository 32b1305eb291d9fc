#pragma once
// Where the program installs itself for the current user, by the XDG
// base-directory rules (a relative value of an XDG variable counts as unset):
//
//   program folder   ~/.local/lib/kestavon/, the program in it "kestavon"
//   launcher         $XDG_DATA_HOME/applications/kestavon.desktop
//   autostart        $XDG_CONFIG_HOME/autostart/kestavon.desktop
//   data folder      $XDG_DATA_HOME/KESTAVON, the folder the installed copy
//                    uses (it starts without KESTAVON_DATA_DIR)
//
// with XDG_DATA_HOME defaulting to ~/.local/share and XDG_CONFIG_HOME to
// ~/.config. Nothing here creates anything.

#include <filesystem>
#include <optional>

#include "identity/data_dir.h"

namespace kestavon::desktop {

struct InstallPaths {
    std::filesystem::path program_dir;
    std::filesystem::path installed_exe;  // program_dir / "kestavon"
    std::filesystem::path temp_copy;      // program_dir / "kestavon.new"
};

// The program folder; none without HOME.
std::optional<std::filesystem::path> programs_install_dir(const identity::EnvLookup& env);
// The program folder and the two names in it; none without HOME.
std::optional<InstallPaths> install_paths(const identity::EnvLookup& env);
std::optional<std::filesystem::path> launcher_path(const identity::EnvLookup& env);
std::optional<std::filesystem::path> autostart_path(const identity::EnvLookup& env);
// The data folder of a program started without KESTAVON_DATA_DIR.
std::optional<std::filesystem::path> default_data_dir(const identity::EnvLookup& env);

// The file whose presence shows that a data folder holds a device identity.
std::filesystem::path identity_marker(const std::filesystem::path& data_dir);

}  // namespace kestavon::desktop

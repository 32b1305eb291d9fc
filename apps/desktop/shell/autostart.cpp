/*
 * Switches start at login on or off through a single file, whose path is worked out afresh from
 * the environment on each call. Without such a path, writing fails, while deleting succeeds and
 * the existence check says no.
 */
#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "shell/desktop_entry.h"
#include "shell/file_replace.h"
#include "shell/install_paths.h"

namespace kestavon::desktop {

rt::Result<void, std::string> write_autostart_entry(const InstallContext& ctx, const std::filesystem::path& program) {
    const auto path = autostart_path(ctx.env);
    if (!path) return rt::err(std::string("kein Konfigurationsverzeichnis"));
    return write_desktop_entry(*path, program, "--minimized");
}

rt::Result<void, std::string> set_autostart_entry(const InstallContext& ctx, bool enabled) {
    if (enabled) {
        if (!ctx.running_exe) return rt::err(std::string("EXE-Pfad unbekannt"));
        return write_autostart_entry(ctx, *ctx.running_exe);
    }
    const auto path = autostart_path(ctx.env);
    if (!path) return {};  // without a home folder there is no entry to delete
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return rt::err(fmt::format("{}: {}", path->string(), errno_text(errno)));
    }
    return {};
}

bool autostart_exists(const InstallContext& ctx) {
    const auto path = autostart_path(ctx.env);
    if (!path) return false;
    std::error_code ec;
    // Looks at the entry itself without following a symbolic link, so a dangling link counts as
    // existing, just as unlink would delete the link and not its target.
    return std::filesystem::exists(std::filesystem::symlink_status(*path, ec)) && !ec;
}

}  // namespace kestavon::desktop

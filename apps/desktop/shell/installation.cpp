/*
 * Installs the running program for the current user and reports whether that has happened.
 * process_install_context gathers the environment and the executable's path once; install_status
 * and install_to_programs then work from that context. An installation places the program, carries
 * data over, writes the desktop entries and finally starts the new copy, and the first error ends
 * it. An optional gate sits between the slow copying and the first change that lasts.
 */
#include "shell/installation.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "shell/autostart.h"
#include "shell/copy_tree.h"
#include "shell/desktop_entry.h"
#include "shell/file_replace.h"
#include "shell/install_paths.h"
#include "shell/process_start.h"

extern char** environ;

namespace kestavon::desktop {
namespace {

// Shared by both places that enter the gate, so a caller sees the same text wherever the work was
// called off.
constexpr const char* kCalledOff = "abgebrochen";

// canonical fails for a path that does not exist, so a missing file gives none. Paths that went
// through here have their links resolved and can be compared directly.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(p, ec);
    if (ec) return std::nullopt;
    return c;
}

// Copies the running program to `temp` (0755, flushed) and renames it over
// `target` once the gate lets it.
rt::Result<void, std::string> place_program(const std::filesystem::path& from,
                                            const std::filesystem::path& temp,
                                            const std::filesystem::path& target, CommitGate* gate) {
    std::error_code ec;
    // Overwriting matters because a failed chmod, flush or rename leaves the temporary copy
    // behind, and the next attempt must be able to replace it.
    std::filesystem::copy_file(from, temp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return rt::err(fmt::format("Kopieren: {}", ec.message()));
    // A read-only descriptor is enough for fchmod and fsync; O_NOFOLLOW makes the open fail if the
    // name is a symbolic link.
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // The flush comes before the rename, so that after a crash the final name does not point at
    // contents that never reached the disk.
    if (fd < 0 || ::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
        // Saved first, because close may change errno.
        const int e = errno;
        if (fd >= 0) ::close(fd);
        return rt::err(fmt::format("Kopieren: {}", errno_text(e)));
    }
    ::close(fd);
    // The long copy is over and the target is still untouched: the last point where removing one
    // file undoes everything but the created folder.
    if (gate && !gate->enter()) {
        std::filesystem::remove(temp, ec);
        return rt::err(std::string(kCalledOff));
    }
    // Both names lie in the same folder, so the rename swaps the file in one step. A running
    // process keeps the old file, whereas writing into a running executable would fail.
    if (::rename(temp.c_str(), target.c_str()) != 0) return rt::err(fmt::format("Ablegen: {}", errno_text(errno)));
    return {};
}

// Having nothing to carry over is a success here; only nested folders and a failed copy are
// errors.
rt::Result<void, std::string> carry_over_data(const InstallContext& ctx) {
    const auto source_text = ctx.env("KESTAVON_DATA_DIR");
    if (!source_text || source_text->empty()) return {};
    const auto target = default_data_dir(ctx.env);
    if (!target) return {};
    // symlink_status looks at the marker itself, so even a dangling link there counts as an
    // identity and prevents the copy.
    std::error_code ec;
    // An identity the target already holds is never overwritten.
    if (std::filesystem::exists(std::filesystem::symlink_status(identity_marker(*target), ec))) return {};
    const std::filesystem::path source(*source_text);
    switch (folder_relation(source, *target)) {
        case FolderRelation::Same:
            return {};  // the installed copy finds the data where it is
        case FolderRelation::Nested:
            return rt::err(fmt::format("Daten übernehmen: „{}“ und „{}“ liegen ineinander", source.string(),
                                       target->string()));
        case FolderRelation::Separate:
            break;
    }
    if (auto copied = copy_dir_recursive(source, *target); !copied) {
        return rt::err(fmt::format("Daten übernehmen: {}", copied.error()));
    }
    return {};
}

}  // namespace

InstallContext process_install_context() {
    InstallContext ctx;
    ctx.env = identity::process_environment();
    if (auto exe = current_exe_path()) ctx.running_exe = canonical_or_none(*exe);
    return ctx;
}

InstallStatus install_status(const InstallContext& ctx) {
    InstallStatus s;
    if (const auto paths = install_paths(ctx.env)) {
        s.install_dir = paths->program_dir.string();
        const auto installed = canonical_or_none(paths->installed_exe);
        // Both paths must be known and equal. Running a download while another copy is installed
        // therefore gives false.
        s.installed = installed && ctx.running_exe && *installed == *ctx.running_exe;
    }
    // An empty value counts as portable here, although carry_over_data treats it as nothing to
    // carry.
    s.portable = ctx.env("KESTAVON_DATA_DIR").has_value();
    s.autostart = autostart_exists(ctx);
    return s;
}

nlohmann::ordered_json install_status_json(const InstallStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["installed"] = s.installed;
    j["portable"] = s.portable;
    j["autostart"] = s.autostart;
    j["install_dir"] = s.install_dir;
    j["supported"] = s.supported;
    return j;
}

rt::Result<std::filesystem::path, std::string> install_to_programs(const InstallContext& ctx, bool autostart,
                                                                   CommitGate* gate) {
    if (!ctx.running_exe) return rt::err(std::string("EXE-Pfad unbekannt"));
    const auto paths = install_paths(ctx.env);
    if (!paths) return rt::err(std::string("kein Programmverzeichnis"));
    std::error_code ec;
    std::filesystem::create_directories(paths->program_dir, ec);
    if (ec) return rt::err(ec.message());

    const auto installed = canonical_or_none(paths->installed_exe);
    // Skipped when the installed program is the one running, since it would be copied onto itself;
    // the remaining steps still run and renew the entries.
    if (!installed || *installed != *ctx.running_exe) {
        if (auto placed = place_program(*ctx.running_exe, paths->temp_copy, paths->installed_exe, gate);
            !placed) {
            return rt::err(std::move(placed).error());
        }
    }
    // With the program already in place this is the first entry into the gate; otherwise
    // place_program entered it before its rename.
    if (gate && !gate->enter()) return rt::err(std::string(kCalledOff));
    if (auto carried = carry_over_data(ctx); !carried) return rt::err(std::move(carried).error());

    const auto launcher = launcher_path(ctx.env);
    if (!launcher) return rt::err(std::string("kein Datenverzeichnis"));
    if (auto written = write_desktop_entry(*launcher, paths->installed_exe, ""); !written) {
        return rt::err(std::move(written).error());
    }
    if (autostart) {
        if (auto written = write_autostart_entry(ctx, paths->installed_exe); !written) {
            return rt::err(std::move(written).error());
        }
    }
    // Last, so the new process finds its data and entries complete.
    if (auto started = launch_detached(paths->installed_exe); !started) {
        return rt::err(fmt::format("Start: {}", started.error()));
    }
    return paths->installed_exe;
}

rt::Result<void, std::string> launch_detached(const std::filesystem::path& program) {
    if (!program.is_absolute()) return rt::err(std::string("kein absoluter Pfad"));
    std::vector<char*> env;
    // The list borrows its pointers from environ, so the environment must not change before the
    // spawn. The 18 characters include the equals sign: a variable named KESTAVON_DATA_DIR_X is
    // kept.
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "KESTAVON_DATA_DIR=", 18) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    std::string arg0 = program.string();
    std::string arg1 = kAfterInstallArgument;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Runs after the open action, leaving the child with /dev/null as 0 and the inherited 1 and 2.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
    // handling instead of this process's settings.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // posix_spawn returns the error number rather than setting errno, hence errno_text(rc) below.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rt::err(errno_text(rc));
    return {};
}

}  // namespace kestavon::desktop

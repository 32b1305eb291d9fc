/*
 * Loads the settings at start and writes them on a save. Loading goes from the path to the raw
 * bytes, then through the strict JSON parser and settings_from_json. Every failure after the file
 * was found ends the same way: the file is set aside with a warning and the defaults are returned.
 * Saving builds the whole text first and leaves the replacement to replace_file.
 */
#include "shell/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "runtime/logging.h"
#include "runtime/unique_fd.h"
#include "shell/file_replace.h"
#include "shell/strict_json.h"

namespace kestavon::desktop {
namespace {

// 1 << 20 is 1048576 bytes; a file of exactly that size is still accepted.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// Missing is kept apart from Failed because only a failed file is moved aside and warned about.
enum class ReadOutcome { Read, Missing, Failed };

// Appends the file's bytes to `out`. After Failed, `out` may hold the part read so far and must
// not be used; `error` is set only then.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
    rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply tried again.
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return ReadOutcome::Failed;
        }
        if (n == 0) return ReadOutcome::Read;
        out.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so a huge file costs at most one 8192-byte buffer beyond the
        // limit.
        if (out.size() > kMaxSettingsBytes) {
            error = "größer als 1 MiB";
            return ReadOutcome::Failed;
        }
    }
}

// A kept copy is never replaced: the one already there may hold the only
// intact settings (a file that was unreadable only for the moment).
constexpr int kMaxKeptCopies = 100;

// Moves the file at `path` aside to the first free one of
// "settings.json.broken", "settings.json.broken.1", ...; where it now is, or
// the system's text.
rt::Result<std::filesystem::path, std::string> keep_aside(const std::filesystem::path& path) {
    // n = 0 gives ".broken", n = 1 gives ".broken.1", and the last name tried is ".broken.99".
    for (int n = 0; n < kMaxKeptCopies; ++n) {
        auto kept = path;
        kept += n == 0 ? std::string(".broken") : fmt::format(".broken.{}", n);
        // rename() would silently replace an existing target, so the name is checked first. lstat
        // also counts a dangling symlink as taken, where stat would report ENOENT.
        struct stat st{};
        if (::lstat(kept.c_str(), &st) == 0) continue;
        // Any other error leaves open whether the name is taken, so nothing is moved.
        if (errno != ENOENT) return rt::err(errno_text(errno));
        if (::rename(path.c_str(), kept.c_str()) != 0) return rt::err(errno_text(errno));
        return kept;
    }
    return rt::err(std::string("kein freier Name für die Kopie"));
}

// The warning for a file the program cannot use, which it moves aside so
// that the next save cannot overwrite it.
void set_aside(const std::filesystem::path& path, const std::string& error) {
    const auto log = rt::logger("kestavon_desktop_lib::settings");
    if (auto kept = keep_aside(path)) {
        log->warn("settings.json unlesbar, Standardwerte error=\"{}\" kept=\"{}\"", error, kept->string());
    } else {
        // The move failed, so `kept` names the original path, where the file still lies.
        log->warn("settings.json unlesbar, Standardwerte error=\"{}\" kept=\"{}\" move_error=\"{}\"", error,
                  path.string(), kept.error());
    }
}

}  // namespace

std::optional<std::filesystem::path> settings_path(const identity::EnvLookup& env) {
    auto dir = identity::data_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Settings load_settings(const identity::EnvLookup& env, const BuiltinDefaults& builtin) {
    const auto path = settings_path(env);
    if (!path) return default_settings(env, builtin);
    return load_settings_from(*path, env, builtin);
}

Settings load_settings_from(const std::filesystem::path& path, const identity::EnvLookup& env,
                            const BuiltinDefaults& builtin) {
    std::string text;
    std::string error;
    switch (read_file(path, text, error)) {
        case ReadOutcome::Missing:
            return default_settings(env, builtin);
        case ReadOutcome::Failed:
            set_aside(path, error);
            return default_settings(env, builtin);
        case ReadOutcome::Read:
            break;
    }
    // A key given twice makes the file unusable, so neither value wins unnoticed.
    auto parsed = parse_strict_json(text, RepeatedKeys::Refuse);
    // Brings a syntax error and a wrong shape into one result, so both take the same way out
    // below.
    rt::Result<Settings, std::string> settings =
        parsed ? settings_from_json(parsed->value) : rt::Result<Settings, std::string>(rt::err(parsed.error()));
    if (settings) return std::move(settings).value();
    set_aside(path, settings.error());
    return default_settings(env, builtin);
}

rt::Result<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& settings,
                                                  CommitGate* gate) {
    // Only the extension is swapped, so the temporary file stays in the same folder, as a rename
    // within one file system needs. Two targets that differ only in extension would share it.
    auto tmp = path;
    tmp.replace_extension(".tmp");
    return replace_file(path, tmp, settings_file_text(settings), 0600, gate);
}

}  // namespace kestavon::desktop

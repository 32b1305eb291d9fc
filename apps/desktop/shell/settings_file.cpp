#include "shell/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "runtime/logging.h"
#include "shell/file_replace.h"
#include "shell/strict_json.h"

namespace kestavon::desktop {
namespace {

constexpr std::size_t kMaxSettingsBytes = 1 << 20;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the close's own error (data may be lost there).
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno_text(errno);
            return ReadOutcome::Failed;
        }
        if (n == 0) return ReadOutcome::Read;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > kMaxSettingsBytes) {
            error = "größer als 1 MiB";
            return ReadOutcome::Failed;
        }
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
    const auto log = rt::logger("kestavon_desktop_lib::settings");
    std::string text;
    std::string error;
    switch (read_file(path, text, error)) {
        case ReadOutcome::Missing:
            return default_settings(env, builtin);
        case ReadOutcome::Failed:
            log->warn("settings.json unlesbar, Standardwerte error=\"{}\" path=\"{}\"", error, path.string());
            return default_settings(env, builtin);
        case ReadOutcome::Read:
            break;
    }
    auto parsed = parse_strict_json(text, RepeatedKeys::Refuse);
    rt::Result<Settings, std::string> settings =
        parsed ? settings_from_json(parsed->value) : rt::Result<Settings, std::string>(rt::err(parsed.error()));
    if (settings) return std::move(settings).value();

    auto broken = path;
    broken += ".broken";
    if (::rename(path.c_str(), broken.c_str()) == 0) {
        log->warn("settings.json unlesbar, Standardwerte error=\"{}\" kept=\"{}\"", settings.error(),
                  broken.string());
    } else {
        log->warn("settings.json unlesbar, Standardwerte error=\"{}\" kept=\"{}\" move_error=\"{}\"",
                  settings.error(), path.string(), errno_text(errno));
    }
    return default_settings(env, builtin);
}

rt::Result<void, std::string> write_settings_file(const std::filesystem::path& path, const Settings& settings) {
    auto tmp = path;
    tmp.replace_extension(".tmp");
    return replace_file(path, tmp, settings_file_text(settings), 0600);
}

}  // namespace kestavon::desktop

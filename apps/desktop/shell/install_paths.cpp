/*
 * Works out where the program, its desktop entries and its data belong, from environment values
 * alone; no folder is created or checked here. The lookup is passed in, so the caller decides what
 * the environment is. An empty result means that no base folder could be found.
 */
#include "shell/install_paths.h"

namespace kestavon::desktop {
namespace {

std::optional<std::filesystem::path> home(const identity::EnvLookup& env) {
    auto h = env("HOME");
    // An empty HOME counts as unset; otherwise the paths built on it would be relative to the
    // working directory.
    if (!h || h->empty()) return std::nullopt;
    return std::filesystem::path(*h);
}

std::optional<std::filesystem::path> xdg_dir(const identity::EnvLookup& env, const char* name,
                                             const std::filesystem::path& fallback_below_home) {
    // A relative value is ignored like an unset one: XDG_DATA_HOME=data with HOME=/home/u gives
    // /home/u/.local/share. An absolute value is enough even without HOME.
    if (auto v = env(name); v && !v->empty() && std::filesystem::path(*v).is_absolute()) {
        return std::filesystem::path(*v);
    }
    auto h = home(env);
    if (!h) return std::nullopt;
    return *h / fallback_below_home;
}

}  // namespace

std::optional<std::filesystem::path> programs_install_dir(const identity::EnvLookup& env) {
    auto h = home(env);
    if (!h) return std::nullopt;
    return *h / ".local" / "lib" / "kestavon";
}

std::optional<InstallPaths> install_paths(const identity::EnvLookup& env) {
    auto dir = programs_install_dir(env);
    if (!dir) return std::nullopt;
    InstallPaths p;
    p.program_dir = std::move(*dir);
    p.installed_exe = p.program_dir / "kestavon";
    // In the same folder as the installed program, so a rename between the two stays within one
    // directory.
    p.temp_copy = p.program_dir / "kestavon.new";
    return p;
}

std::optional<std::filesystem::path> launcher_path(const identity::EnvLookup& env) {
    auto d = xdg_dir(env, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (!d) return std::nullopt;
    return *d / "applications" / "kestavon.desktop";
}

std::optional<std::filesystem::path> autostart_path(const identity::EnvLookup& env) {
    auto d = xdg_dir(env, "XDG_CONFIG_HOME", ".config");
    if (!d) return std::nullopt;
    return *d / "autostart" / "kestavon.desktop";
}

std::optional<std::filesystem::path> default_data_dir(const identity::EnvLookup& env) {
    auto d = xdg_dir(env, "XDG_DATA_HOME", std::filesystem::path(".local") / "share");
    if (!d) return std::nullopt;
    return *d / "KESTAVON";
}

std::filesystem::path identity_marker(const std::filesystem::path& data_dir) {
    return data_dir / "identity" / "device_secret_key.bin";
}

}  // namespace kestavon::desktop

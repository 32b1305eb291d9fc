/*
 * Finds the program's data directory from environment variables and creates it, along with the
 * identity folder inside. Variables are read through a lookup function, so a caller can supply its
 * own in place of the process environment. Failures come back as KeyStoreError values.
 */
#include "identity/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace kestavon::identity {
namespace {

// An empty variable counts as unset, so the search moves on to the next one.
std::optional<std::string> non_empty(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) value.reset();
    return value;
}

StoreResult<void> create_all(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return rt::err(KeyStoreError::access(fmt::format("{}: {}", dir.string(), ec.message())));
    // create_directories reports success for an existing file of that name.
    if (!std::filesystem::is_directory(dir, ec)) {
        return rt::err(KeyStoreError::access(fmt::format("{}: kein Ordner", dir.string())));
    }
    return {};
}

}  // namespace

EnvLookup process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

// The explicit directory wins, then XDG_DATA_HOME, then HOME: with only HOME=/home/u the result is
// /home/u/.local/share/KESTAVON.
StoreResult<std::filesystem::path> data_dir(const EnvLookup& env) {
    std::filesystem::path dir;
    if (auto explicit_dir = non_empty(env, "KESTAVON_DATA_DIR")) {
        dir = *explicit_dir;
    } else {
        // A relative XDG_DATA_HOME is invalid by the base-directory rules and
        // is ignored like an unset one.
        auto xdg = non_empty(env, "XDG_DATA_HOME");
        if (xdg && std::filesystem::path(*xdg).is_absolute()) {
            dir = std::filesystem::path(*xdg) / "KESTAVON";
        } else if (auto home = non_empty(env, "HOME")) {
            dir = std::filesystem::path(*home) / ".local" / "share" / "KESTAVON";
        } else {
            return rt::err(KeyStoreError::unavailable("kein Datenverzeichnis"));
        }
    }
    if (auto created = create_all(dir); !created) return rt::err(std::move(created).error());
    return dir;
}

StoreResult<std::filesystem::path> key_store_dir(const std::filesystem::path& data_dir) {
    const std::filesystem::path dir = data_dir / "identity";
    if (auto created = create_all(data_dir); !created) return rt::err(std::move(created).error());
    // Created with mode 0700 in one step, so the folder is never open to others in between.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Saved at once, since later calls may overwrite errno. EEXIST is accepted, as the folder
        // is there from the second run on.
        const int error = errno;
        if (error != EEXIST) {
            return rt::err(KeyStoreError::access(
                fmt::format("{}: {}", dir.string(), std::generic_category().message(error))));
        }
    }
    // The store checks owner, type and permissions at every operation.
    return dir;
}

}  // namespace kestavon::identity

#pragma once
// Where the installation keeps its files: settings.json and the folder
// "identity" of the key store.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "identity/key_store.h"

namespace kestavon::identity {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment of this process.
EnvLookup process_environment();

// KESTAVON_DATA_DIR when it is set and not empty (taken unchanged), else
// $XDG_DATA_HOME/KESTAVON, else ~/.local/share/KESTAVON. The directory is
// created with all missing parents.
// Errors: Unavailable("kein Datenverzeichnis") when neither the variables nor
// HOME name a folder; Access with the system's text when it cannot be created.
StoreResult<std::filesystem::path> data_dir(const EnvLookup& env);

// The key store's folder inside the data directory, created when missing with
// access for its owner only.
StoreResult<std::filesystem::path> key_store_dir(const std::filesystem::path& data_dir);

}  // namespace kestavon::identity

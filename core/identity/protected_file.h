#pragma once
// One key-store entry as one file, readable and writable by its owner only.
//
// The files are not encrypted: what protects them is the folder (0700, owned
// by the user, not a symbolic link) and the files (0600, owned by the user,
// opened without following links). A folder or file owned by someone else is
// refused; permissions wider than that are narrowed before use.
//
// A write goes to a temporary sibling of a name no other writer uses, is
// flushed to disk, renamed over the entry and the folder flushed, so a reader
// or a crash sees either the old or the new content, never a torn one.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/key_store.h"

namespace kestavon::identity {

// "<entry>.bin" where every character that is no ASCII letter, digit or '-'
// becomes one '_' (a character of several UTF-8 bytes too).
std::string key_file_name(std::string_view entry);
std::filesystem::path key_file_path(const std::filesystem::path& dir, std::string_view entry);

// Writes the entry, or deletes it when no bytes are given (a missing file is
// no error). A failed write leaves the previous file in place.
StoreResult<void> write_protected(const std::filesystem::path& dir, std::string_view entry,
                                  std::optional<std::span<const std::uint8_t>> bytes);

// The entry's bytes; none when it does not exist.
StoreResult<std::optional<SecretBytes>> read_protected(const std::filesystem::path& dir,
                                                       std::string_view entry);

}  // namespace kestavon::identity

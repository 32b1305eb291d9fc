#pragma once
// Desktop Entry files (the launcher and the autostart entry), quoted by both
// layers of the format: an Exec argument is put in double quotes with `"`,
// '`', `$` and `\` escaped by a backslash and `%` written `%%`; then the whole
// value gets the string escaping of every value (each backslash doubled
// again). A path with a control character, or that is not valid UTF-8, has
// no safe spelling there and is refused.

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace kestavon::desktop {

// The Exec value that starts `program` with `arguments` appended as they are
// (the callers pass fixed words such as "--minimized").
rt::Result<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                         std::string_view arguments);

// The whole file: a launcher entry for `program`, started in its folder, with
// `arguments` after it.
rt::Result<std::string, std::string> desktop_entry_text(const std::filesystem::path& program,
                                                         std::string_view arguments);

// Writes the entry to `target` (creating its folder) through a temporary
// sibling and a rename. Errors: the quoting's, or "<path>: <system text>".
rt::Result<void, std::string> write_desktop_entry(const std::filesystem::path& target,
                                                  const std::filesystem::path& program, std::string_view arguments);

}  // namespace kestavon::desktop

/*
 * Builds the text of a launcher file and writes it to disk. Paths are first checked for characters
 * the format cannot carry, then the program path is quoted as an Exec argument, and last the
 * string escaping is laid over the finished value. That order matters, because a reader undoes the
 * layers from the outside in. Errors come back as text, and the target is touched only once the
 * whole text exists.
 */
#include "shell/desktop_entry.h"

#include <fmt/format.h>

#include <system_error>

#include "identity/utf8.h"
#include "shell/file_replace.h"

namespace kestavon::desktop {
namespace {

rt::Result<void, std::string> check_path_text(std::string_view text) {
    for (const unsigned char c : text) {
        // The loop variable is unsigned, since with a signed char the bytes of a multi-byte UTF-8
        // character would be negative and count as control characters.
        if (c < 0x20 || c == 0x7F) {
            return rt::err(fmt::format("Pfad mit Steuerzeichen kann nicht eingetragen werden: {:?}", text));
        }
    }
    if (!identity::is_valid_utf8(text)) return rt::err(std::string("Pfad ist kein gültiges UTF-8"));
    return {};
}

// The string escaping every value of the file gets.
std::string escape_string_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') out += "\\\\";
        else out += c;
    }
    // A leading blank would be dropped by readers.
    if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
    return out;
}

}  // namespace

rt::Result<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                         std::string_view arguments) {
    const std::string path = program.string();
    if (auto ok = check_path_text(path); !ok) return rt::err(std::move(ok).error());
    // For /opt/a$b%/x the loop gives "/opt/a\$b%%/x", and the string escaping then turns it into
    // "/opt/a\\$b%%/x". A single backslash in the path ends up as four.
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    if (!arguments.empty()) {
        quoted += ' ';
        quoted += arguments;
    }
    // The value starts with a double quote, so the rule for a leading blank never applies to Exec;
    // it can matter only for Path.
    return escape_string_value(quoted);
}

rt::Result<std::string, std::string> desktop_entry_text(const std::filesystem::path& program,
                                                         std::string_view arguments) {
    auto exec = desktop_exec_value(program, arguments);
    if (!exec) return rt::err(std::move(exec).error());
    // Path is a plain string value, not a command line, so the folder gets the string escaping
    // alone: a % stays single and no quotes are added.
    const std::string folder = program.parent_path().string();
    if (auto ok = check_path_text(folder); !ok) return rt::err(std::move(ok).error());
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.5\n"
        "Name=KESTAVON\n"
        "Comment=KESTAVON Remote Desktop\n"
        "Exec={}\n"
        "Path={}\n"
        "Terminal=false\n"
        "Categories=Network;RemoteAccess;\n",
        *exec, escape_string_value(folder));
}

rt::Result<void, std::string> write_desktop_entry(const std::filesystem::path& target,
                                                  const std::filesystem::path& program, std::string_view arguments) {
    // Built before the folder is created, so a refused path leaves nothing behind on disk.
    auto text = desktop_entry_text(program, arguments);
    if (!text) return rt::err(std::move(text).error());
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return rt::err(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    return replace_file(target, unique_sibling(target), *text, 0644);
}

}  // namespace kestavon::desktop

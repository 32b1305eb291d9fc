/*
 * Builds the logging set-up from environment values and installs it for the process.
 * log_options_from parses the filter and the colour choice, make_log_sink creates the output, and
 * install_logging joins the two, asking LogFilter::level_for for the level of a target. Bad filter
 * pieces only produce notes on the given stream, since they are met before logging exists.
 * Installing works once; a second attempt returns an error.
 */
#include "shell/log_setup.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "identity/utf8.h"
#include "runtime/logging.h"

namespace kestavon::desktop {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // tolower is undefined for negative values, so each byte passes through unsigned char first.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim_ascii(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Case does not matter: "WARN" and "warning" both give warn. Blanks are not trimmed here, so "
// debug" is no level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    const std::string l = lower(text);
    if (l == "trace") return spdlog::level::trace;
    if (l == "debug") return spdlog::level::debug;
    if (l == "info") return spdlog::level::info;
    if (l == "warn" || l == "warning") return spdlog::level::warn;
    if (l == "error") return spdlog::level::err;
    if (l == "critical") return spdlog::level::critical;
    if (l == "off") return spdlog::level::off;
    return std::nullopt;
}

// Limits targets to name characters, so a piece with an inner blank such as "a b" is reported
// instead of becoming a target that matches nothing.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

// "a::b" is covered by the directive "a", not by "a:" or "a::b::c".
bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    const auto rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
}

}  // namespace

// The longest covering name wins. With a=warn and a::b=debug, the target a::b::c first gets warn
// (length 1), then debug (length 4), while a::x stays at warn.
spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    std::size_t best = 0;
    auto level = default_level;
    for (const auto& [name, lvl] : targets) {
        // The comparison includes equality so that the later of two entries with the same name
        // wins. Bare words are added without removing earlier ones: "a=warn,a" leaves two entries,
        // and the second, trace, decides.
        if (name.size() >= best && covers(name, target)) {
            best = name.size();
            level = lvl;
        }
    }
    return level;
}

LogFilter parse_log_filter(std::string_view value, std::ostream& notes) {
    LogFilter filter;
    std::size_t start = 0;
    // The bound includes size() so that an empty value or a trailing comma yields one last empty
    // piece, which is dropped. After the final piece start is size() + 1, which ends the loop.
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const auto piece = trim_ascii(value.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // A bare level: the "info" that follows takes its place.
            if (parse_level(piece)) continue;
            // A bare word that is no level names a target at every level.
            if (valid_target(piece)) {
                filter.targets.emplace_back(std::string(piece), spdlog::level::trace);
                continue;
            }
        } else {
            const auto target = piece.substr(0, eq);
            // Only the whole piece was trimmed, so blanks around the equals sign make it invalid:
            // "a = debug" has the target "a " and is noted. The first equals sign splits, so
            // "a=b=info" fails on the level "b=info".
            const auto level = parse_level(piece.substr(eq + 1));
            if (level && valid_target(target)) {
                // A later directive for the same target replaces the earlier one.
                std::erase_if(filter.targets, [&](const auto& t) { return t.first == target; });
                filter.targets.emplace_back(std::string(target), *level);
                continue;
            }
        }
        notes << "ignoring `" << piece << "`: invalid filter directive\n";
    }
    return filter;
}

LogOptions log_options_from(const identity::EnvLookup& env, std::ostream& notes) {
    LogOptions options;
    options.filter = parse_log_filter(env("SPDLOG_LEVEL").value_or(""), notes);
    // A value that is not valid UTF-8 counts as no value.
    const auto no_color = env("NO_COLOR");
    // An empty NO_COLOR leaves the colours on; "1" or even "0" turns them off.
    options.color = !(no_color && !no_color->empty() && identity::is_valid_utf8(*no_color));
    return options;
}

std::shared_ptr<spdlog::sinks::sink> make_log_sink(bool color, std::FILE* out) {
    // The colour mode is forced either way, so the sink does not decide by whether `out` is a
    // terminal.
    auto sink = std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(
        out, color ? spdlog::color_mode::always : spdlog::color_mode::never);
    // Time stamp in UTC, level, target, then the message with its fields.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                                    spdlog::pattern_time_type::utc));
    return sink;
}

rt::Result<void, std::string> install_logging(const LogFilter& filter,
                                              std::shared_ptr<spdlog::sinks::sink> sink) {
    rt::LogOutput output;
    output.sink = std::move(sink);
    // The filter is captured by value because the callback outlives this call.
    output.level_of = [filter](const std::string& target) { return filter.level_for(target); };
    if (!rt::install_log_output(std::move(output))) {
        return rt::err(std::string("Unable to install global subscriber: a global default log output is "
                                   "already installed"));
    }
    return {};
}

}  // namespace kestavon::desktop

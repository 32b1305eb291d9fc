#pragma once
// The program's logging: one line per event on standard output (time stamp,
// level, target, message and fields), levels from the filter variable
// SPDLOG_LEVEL, colours unless NO_COLOR holds a value.

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identity/data_dir.h"
#include "runtime/result.h"

namespace kestavon::desktop {

// The level of each target. A directive names a target and covers the
// targets below it ("kestavon_session" covers "kestavon_session::controller");
// the longest matching directive decides, the default level the rest.
struct LogFilter {
    spdlog::level::level_enum default_level = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

    spdlog::level::level_enum level_for(std::string_view target) const;
};

// Reads the filter variable's value: directives separated by commas, each a
// bare level or "target=level"; empty pieces are dropped. A piece that does
// not parse is skipped with a note on `notes`. The directive "info" is added
// after the value's own, so a bare level in the value never changes the
// default level: only the targets it names log at other levels.
LogFilter parse_log_filter(std::string_view value, std::ostream& notes);

struct LogOptions {
    LogFilter filter;
    bool color = true;
};

// The options from SPDLOG_LEVEL and NO_COLOR (colours stay on unless NO_COLOR
// holds a non-empty value).
LogOptions log_options_from(const identity::EnvLookup& env, std::ostream& notes);

// The sink the program writes through: one line per event on `out`
// (standard output in the program), colour codes only when `color`.
std::shared_ptr<spdlog::sinks::sink> make_log_sink(bool color, std::FILE* out);

// Makes `sink` at `filter`'s levels the output of every logger of the
// process. Fails when an output is installed already; the text is the line
// start-up writes to standard error before it ends.
rt::Result<void, std::string> install_logging(const LogFilter& filter, std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace kestavon::desktop

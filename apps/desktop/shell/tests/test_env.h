/*
 * Builds test fixtures from plain values: a map becomes an environment lookup, strings go to and
 * from files byte for byte, and a sink attached to a logger gathers its output in memory until the
 * collector is destroyed.
 */
#pragma once
// Small helpers the shell's tests share: an environment from a table, files,
// and the lines a logger target wrote.

#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "identity/data_dir.h"
#include "runtime/logging.h"
#include "support/general/temp_dir.h"

namespace kestavon::desktop::testing {

inline identity::EnvLookup env_of(std::map<std::string, std::string> vars) {
    // The lambda owns the map, so the lookup can outlive the caller's table. A name mapped to ""
    // yields an empty string, while an absent name yields nullopt.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

using testsupport::TempDir;

// A file that can't be opened reads as "", the same as an empty one.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Collects what one logger target writes while it lives.
class LogLines {
public:
    explicit LogLines(const std::string& target) : logger_(rt::logger(target)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        // Level, then message: an info record "ready" becomes the line "info ready".
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogLines() {
        auto& sinks = logger_->sinks();
        // The sink writes into out_ by reference, so it must leave the logger before out_ is
        // destroyed.
        std::erase(sinks, sink_);
    }
    std::string text() {
        logger_->flush();
        return out_.str();
    }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace kestavon::desktop::testing

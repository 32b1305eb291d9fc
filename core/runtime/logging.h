#pragma once
// Loggers by target name ("kestavon_networking::punch", ...). The program's
// start configures levels (SPDLOG_LEVEL) and colours; a target used before
// that gets a plain stdout logger that follows the same registry settings.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace kestavon::rt {

// The logger of a target, created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

}  // namespace kestavon::rt

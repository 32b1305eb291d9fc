#pragma once
// Loggers by target name ("kestavon_networking::punch", ...). The program's
// start installs the process's one log output (install_log_output): every
// logger, made before or after, then writes through its sink at the level the
// output gives its target. A target used without an installed output gets a
// plain stdout logger.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <functional>
#include <memory>
#include <string>

namespace kestavon::rt {

// The logger of a target, created on first use. Thread-safe.
std::shared_ptr<spdlog::logger> logger(const std::string& target);

struct LogOutput {
    std::shared_ptr<spdlog::sinks::sink> sink;
    // The level of a target; called once per logger, when it is made.
    std::function<spdlog::level::level_enum(const std::string& target)> level_of;
};

// Makes `output` the destination of every logger: those that exist are moved
// over to it, later ones are made on it, and spdlog's default logger (the
// plain spdlog::info(...) interface, target "kestavon") writes through it too.
// Call before other threads log. False when an output is installed already.
bool install_log_output(LogOutput output);

}  // namespace kestavon::rt

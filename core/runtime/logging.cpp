/*
 * Looks loggers up by name and creates missing ones under one mutex, on the installed output or
 * else on stdout. Installing an output takes the same mutex, so a logger is either there to be
 * moved over or made on the new output afterwards.
 */
#include "runtime/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace kestavon::rt {
namespace {

// Serialises the creation of loggers and the installation of the output:
// spdlog refuses to register a name twice.
std::mutex& creating() {
    static std::mutex m;
    return m;
}

std::optional<LogOutput>& installed_output() {
    static std::optional<LogOutput> output;
    return output;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    if (auto l = spdlog::get(target)) return l;
    std::lock_guard lock(creating());
    // Another thread may have made it between the first lookup and the lock.
    if (auto l = spdlog::get(target)) return l;
    if (const auto& output = installed_output()) {
        auto l = std::make_shared<spdlog::logger>(target, output->sink);
        l->set_level(output->level_of(target));
        spdlog::register_logger(l);
        return l;
    }
    const char* no_color = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as unset.
    const auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    return spdlog::stdout_color_mt(target, mode);
}

bool install_log_output(LogOutput output) {
    std::lock_guard lock(creating());
    if (installed_output()) return false;
    // level_of runs here under spdlog's registry lock as well, so it must not look up loggers.
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
        l->sinks().assign(1, output.sink);
        l->set_level(output.level_of(l->name()));
    });
    auto fallback = std::make_shared<spdlog::logger>("kestavon", output.sink);
    fallback->set_level(output.level_of("kestavon"));
    spdlog::set_default_logger(std::move(fallback));
    // Moved last, as the steps above still read it.
    installed_output() = std::move(output);
    return true;
}

}  // namespace kestavon::rt

#include "runtime/logging.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace kestavon::rt {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
    if (auto l = spdlog::get(target)) return l;
    // spdlog refuses to register a name twice; serialise creation.
    static std::mutex creating;
    std::lock_guard lock(creating);
    if (auto l = spdlog::get(target)) return l;
    const char* no_color = std::getenv("NO_COLOR");
    const auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::automatic;
    return spdlog::stdout_color_mt(target, mode);
}

}  // namespace kestavon::rt

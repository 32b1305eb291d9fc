#pragma once
// Captures what one logger target writes while a test runs.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace kestavon::testsupport {

class LogCapture {
public:
    explicit LogCapture(std::string target) : target_(std::move(target)) {
        spdlog::drop(target_);
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>(target_, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(target_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        spdlog::get(target_)->flush();
        return out_.str();
    }

private:
    std::string target_;
    std::ostringstream out_;
};

}  // namespace kestavon::testsupport

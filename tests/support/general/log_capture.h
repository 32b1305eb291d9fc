#pragma once
// Captures what one logger target writes while a test runs.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace kestavon::testsupport {

class LogCapture {
public:
    explicit LogCapture(std::string target) : target_(std::move(target)) {
        spdlog::drop(target_);
        auto sink = std::make_shared<Sink>(out_);
        sink->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>(target_, sink);
        logger->set_level(spdlog::level::trace);
        spdlog::register_logger(logger);
    }
    ~LogCapture() { spdlog::drop(target_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() {
        if (auto logger = spdlog::get(target_)) logger->flush();
        return out_->str();
    }

private:
    // Code under test may still hold the logger after the capture went (a
    // task of a core that outlives the test body): the sink keeps the text
    // it writes to alive for as long as any logger has it.
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit Sink(std::shared_ptr<std::ostringstream> out) : out_(std::move(out)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            out_->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        }
        void flush_() override { out_->flush(); }

    private:
        std::shared_ptr<std::ostringstream> out_;
    };

    std::string target_;
    std::shared_ptr<std::ostringstream> out_ = std::make_shared<std::ostringstream>();
};

}  // namespace kestavon::testsupport

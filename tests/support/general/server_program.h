#pragma once
// What the hand-started test server programs share: "--flag value" options
// and running until SIGINT or SIGTERM.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>

namespace kestavon::testsupport {

// Hands every "--flag value" pair to `take`, which returns a complaint for a
// flag or value it refuses. On a complaint (or a flag without value) prints it
// with `usage_line` and returns false.
inline bool parse_options(int argc, char** argv, const char* usage_line,
                          const std::function<std::optional<std::string>(const std::string& flag,
                                                                         const std::string& value)>& take) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        std::optional<std::string> why;
        if (i + 1 >= argc)
            why = "missing value for " + flag;
        else
            why = take(flag, argv[++i]);
        if (why) {
            std::cerr << *why << "\nusage: " << usage_line << "\n";
            return false;
        }
    }
    return true;
}

// SIGINT and SIGTERM caught from construction on. A program makes it before
// it says it is ready: a stop asked for right after that would otherwise meet
// the default action and end the process without its orderly stop.
class StopSignals {
public:
    explicit StopSignals(asio::io_context& io) : signals_(io, SIGINT, SIGTERM) {}
    // Blocks until one of them has arrived; the io_context must be running.
    void wait() {
        std::promise<void> stop;
        signals_.async_wait([&stop](std::error_code, int) { stop.set_value(); });
        stop.get_future().wait();
    }

private:
    asio::signal_set signals_;
};

// Blocks until the process receives SIGINT or SIGTERM; `io` must be running.
inline void wait_for_stop_signal(asio::io_context& io) {
    StopSignals(io).wait();
}

}  // namespace kestavon::testsupport

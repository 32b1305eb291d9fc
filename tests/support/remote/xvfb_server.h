#pragma once
// An Xvfb of the test's own, on a display number the server picks itself, so
// that tests run in parallel. Stopped when the object goes.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kestavon::testsupport {

class XvfbServer {
public:
    // Whether the server starts afresh (every window, property and atom gone)
    // each time its last client leaves, as a bare Xvfb does.
    enum class Reset { Never, WhenLastClientLeaves };

    // `screen` as for Xvfb's -screen 0 (e.g. "1920x1080x24"). Null with the
    // reason in *why_not when Xvfb is missing or does not come up.
    static std::unique_ptr<XvfbServer> start(const std::string& screen, std::string* why_not,
                                             Reset reset = Reset::Never);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& display() const { return display_; }

    // Runs a program (looked up in PATH) against this display and waits for it;
    // its exit status, or -1 when it could not run or took too long.
    int run(const std::vector<std::string>& argv,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Ends the server at once, as a crash would.
    void kill_now();

private:
    XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

}  // namespace kestavon::testsupport

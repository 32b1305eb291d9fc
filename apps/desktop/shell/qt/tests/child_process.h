#pragma once
// A program of the tree run as a child process by a test, its output collected.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestavon::desktop::qt::testkit {

struct Outcome {
    int code = -1;  // -1: still running when the time limit passed, then killed
    std::string out, err;
};

// An environment change: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
public:
    // Own: the program leads a process group of its own, as a terminal's
    // shell starts a command (a terminal's Ctrl-C goes to that group).
    enum class Group { Same, Own };
    Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes,
          Group group = Group::Same);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { finish(); }

    // Collects output until `done` holds, the program closed its output or
    // the limit passed; whether `done` held.
    bool pump_until(const std::function<bool(const Outcome&)>& done, std::chrono::milliseconds limit);
    // Collects what is there without waiting.
    void pump() { pump_until([](const Outcome&) { return false; }, std::chrono::milliseconds(0)); }
    const Outcome& outcome() const { return outcome_; }
    pid_t pid() const { return pid_; }

    // Sends the program a signal, as a user's `kill` would.
    void send_signal(int sig);
    // Sends it to the program's process group, as a terminal's Ctrl-C does
    // (Group::Own).
    void signal_group(int sig);

    // Kills the program if it still runs; its outcome.
    Outcome finish();

private:
    pid_t pid_ = -1;
    pollfd fds_[2] = {};
    int open_fds_ = 2;
    Outcome outcome_;
};

// Runs the program until it ends (or is killed after `limit`).
Outcome run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes,
            std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace kestavon::desktop::qt::testkit

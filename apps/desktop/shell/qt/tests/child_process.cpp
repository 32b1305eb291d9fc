/*
 * Starts a program with fork and execve, its stdout and stderr led into two pipes, and gathers
 * what it writes in outcome_. pump_until can be called repeatedly, each call reading on from where
 * the last one stopped. finish reaps the process and fills in the exit code if pumping has already
 * seen the end of both pipes; run chains these steps for a program that needs no interaction.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kestavon::desktop::qt::testkit {

Child::Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes,
             Group group) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // A changed variable is dropped here and added back below if it has a value: A=1 with a
        // change of A to 2 leaves just A=2.
        if (!env_changes.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : env_changes)
        if (v) env.push_back(k + "=" + *v);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
        if (group == Group::Own) setpgid(0, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed; _exit leaves the stdio buffers copied from the parent
        // unflushed.
        _exit(127);
    }
    // Both sides set it, so it holds whichever runs first.
    if (group == Group::Own) setpgid(pid_, pid_);
    // The parent's write ends must be closed, or read would not report the end of the output.
    close(out[1]);
    close(err[1]);
    fds_[0] = {out[0], POLLIN, 0};
    fds_[1] = {err[0], POLLIN, 0};
}

bool Child::pump_until(const std::function<bool(const Outcome&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        if (done(outcome_)) return true;
        if (open_fds_ == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits in slices: 250 ms left gives 100. A negative rest becomes 0, as poll would take it
        // for no limit.
        if (poll(fds_, 2, static_cast<int>(std::clamp<long>(left.count(), 0, 100))) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds_[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds_[i].fd);
                // poll skips negative descriptors, so a closed pipe can keep its place in the
                // array.
                fds_[i].fd = -1;
                --open_fds_;
            } else {
                (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    } while (std::chrono::steady_clock::now() < deadline);
    return done(outcome_);
}

void Child::send_signal(int sig) {
    // After finish pid_ is -1, which kill would take for every process it may signal.
    if (pid_ > 0) kill(pid_, sig);
}

void Child::signal_group(int sig) {
    if (pid_ > 0) kill(-pid_, sig);
}

Outcome Child::finish() {
    if (pid_ <= 0) return outcome_;
    int status = 0;
    const bool ended = open_fds_ == 0;
    if (!ended) kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
    for (auto& f : fds_)
        if (f.fd >= 0) close(f.fd);
    // A program that was killed or ended by a signal keeps the code -1.
    if (ended && WIFEXITED(status)) outcome_.code = WEXITSTATUS(status);
    return outcome_;
}

Outcome run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes,
            std::chrono::milliseconds limit) {
    Child child(program, args, env_changes);
    child.pump_until([](const Outcome&) { return false; }, limit);
    return child.finish();
}

}  // namespace kestavon::desktop::qt::testkit

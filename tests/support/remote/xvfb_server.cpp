/*
 * Forks an Xvfb, reads from a pipe which display number it chose, and holds the process until it
 * is stopped. start() hands out an object only after that number has arrived, so display() can be
 * used at once, and run() starts programs with DISPLAY set to it. Children are reaped through
 * wait_for, whose time limit keeps a hung process from hanging the tests.
 */
#include "support/remote/xvfb_server.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestavon::testsupport {

namespace {

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // For "/usr/bin:/bin" the search tries start 0, then 9; the next start, 14, is past the length
    // of 13 and ends it.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Waits for the child to end, at most `limit`; true when it ended.
bool wait_for(pid_t pid, std::chrono::milliseconds limit, int* status) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        // An error other than an interruption means there is no such child to wait for, so it
        // counts as ended.
        if (r < 0 && errno != EINTR) return true;
        // Checked after waitpid, so even a limit of zero looks at the child once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The pointers lead into the strings of `args`, which must stay alive and unchanged until exec.
// Callers build the list before fork, since allocating in the child could deadlock if another
// thread held the heap lock.
std::vector<char*> c_argv(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& screen, std::string* why_not, Reset reset) {
    if (!on_path("Xvfb")) {
        *why_not = "Xvfb not installed (Debian package xvfb)";
        return nullptr;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; the child lifts it
    // for the write end alone.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *why_not = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    std::vector<std::string> args = {
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp"};
    if (reset == Reset::Never) args.push_back("-noreset");
    std::vector<char*> argv = c_argv(args);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        fcntl(fds[1], F_SETFD, 0);
        // A test that crashes must not leave its server behind, holding the
        // test runner's output pipe open until the runner's timeout.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
    // With the parent's write end closed, an Xvfb that dies early shows up as end of file instead
    // of a full 15-second wait.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        *why_not = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number can come in pieces, and only the newline proves it complete: "1" followed by
    // "2\n" is display 12.
    while (number.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        int status = 0;
        wait_for(pid, std::chrono::seconds(5), &status);
        *why_not = "Xvfb did not report its display";
        return nullptr;
    }
    number.resize(number.find('\n'));
    return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    int status = 0;
    // SIGTERM lets Xvfb remove its lock file and socket; SIGKILL follows only if it is still there
    // after five seconds.
    kill(pid_, SIGTERM);
    if (!wait_for(pid_, std::chrono::seconds(5), &status)) {
        kill(pid_, SIGKILL);
        wait_for(pid_, std::chrono::seconds(5), &status);
    }
}

void XvfbServer::kill_now() {
    if (pid_ <= 0) return;
    int status = 0;
    kill(pid_, SIGKILL);
    wait_for(pid_, std::chrono::seconds(5), &status);
    // Keeps the destructor from signalling a process ID that the system may have given to another
    // process.
    pid_ = -1;
}

// `command` needs at least the program name. A program that cannot be executed yields 127 from the
// child; -1 stands for a failed fork, a time-out or death by a signal.
int XvfbServer::run(const std::vector<std::string>& command, std::chrono::milliseconds limit) const {
    std::vector<std::string> args = command;
    std::vector<char*> argv = c_argv(args);
    std::vector<std::string> env = {"DISPLAY=" + display_};
    // The test's own DISPLAY is left out, so the environment holds just the one set above.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    std::vector<char*> envp = c_argv(env);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1), dup2(null, 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (!wait_for(pid, limit, &status)) {
        kill(pid, SIGKILL);
        wait_for(pid, std::chrono::seconds(5), &status);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestavon::testsupport

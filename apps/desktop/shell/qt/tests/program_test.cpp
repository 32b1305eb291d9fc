// The program's start and end as a process: exit codes and texts of a failed
// start, --minimized, and the web storage kept per data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/xvfb_server.h"

namespace {

using namespace std::chrono_literals;

struct Outcome {
    int code = -1;  // -1: killed after the time limit
    std::string out, err;
};

// Runs the program with the environment changed as given (an empty value
// removes the variable) and collects its output.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env_changes, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (!env_changes.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
    }
    for (const auto& [k, v] : env_changes)
        if (!v.empty()) env.push_back(k + "=" + v);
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
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    if (open_fds > 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (open_fds == 0 && WIFEXITED(status)) o.code = WEXITSTATUS(status);
    return o;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = kestavon::testsupport::XvfbServer::start("1920x1080x24", &why);
        if (!xvfb_) GTEST_SKIP() << "no display: " << why;
        std::random_device rd;
        root_ = std::filesystem::temp_directory_path() / ("kestavon-program-test-" + std::to_string(rd()));
        std::filesystem::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::map<std::string, std::string> env(const std::filesystem::path& data_dir) {
        return {{"DISPLAY", xvfb_->display()}, {"KESTAVON_DATA_DIR", data_dir.string()}, {"QT_QPA_PLATFORM", "xcb"}};
    }

    std::unique_ptr<kestavon::testsupport::XvfbServer> xvfb_;
    std::filesystem::path root_;
};

TEST_F(ProgramTest, FailedSetupEndsWith101AndItsText) {
    auto e = env(root_ / "data");
    e["KESTAVON_PROBE_FAIL_SETUP"] = "Rendezvous-Schlüssel ungültig";
    Outcome o = run(KESTAVON_SHELL_PROBE, {}, e);
    EXPECT_EQ(o.code, 101);
    EXPECT_NE(o.err.find("KESTAVON: Einrichtung fehlgeschlagen: Rendezvous-Schlüssel ungültig\n"), std::string::npos)
        << o.err;
}

TEST_F(ProgramTest, NoDisplayIsAFailedStartNotACrash) {
    auto e = env(root_ / "data");
    e["DISPLAY"] = ":4095";  // no server there
    Outcome o = run(KESTAVON_SHELL_PROBE, {}, e);
    EXPECT_EQ(o.code, 101);
    EXPECT_NE(o.err.find("KESTAVON konnte nicht gestartet werden: "), std::string::npos) << o.err;
}

TEST_F(ProgramTest, MinimizedStartWithoutATrayMinimisesTheMainWindow) {
    Outcome o = run(KESTAVON_SHELL_PROBE, {"--minimized"}, env(root_ / "data"), 20s);
    EXPECT_NE(o.out.find("probe: main visible=1 minimized=1"), std::string::npos) << o.out << o.err;
}

TEST_F(ProgramTest, WebStorageIsKeptPerDataDirectoryAcrossAnOrderlyExit) {
    auto first = env(root_ / "one");
    first["KESTAVON_PROBE_SCRIPT"] = "(localStorage.setItem('kestavon.theme', 'light'), 'set')";
    Outcome set = run(KESTAVON_SHELL_PROBE, {}, first);
    ASSERT_EQ(set.code, 0) << set.err;
    EXPECT_NE(set.out.find("probe: \"set\""), std::string::npos) << set.out;
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "one" / "webview"));

    auto again = env(root_ / "one");
    again["KESTAVON_PROBE_SCRIPT"] = "[localStorage.getItem('kestavon.theme'), document.documentElement.dataset.theme]";
    Outcome read = run(KESTAVON_SHELL_PROBE, {}, again);
    ASSERT_EQ(read.code, 0) << read.err;
    EXPECT_NE(read.out.find("probe: [\"light\",\"light\"]"), std::string::npos) << read.out;

    auto other = env(root_ / "two");
    other["KESTAVON_PROBE_SCRIPT"] = "[localStorage.getItem('kestavon.theme'), document.documentElement.dataset.theme]";
    Outcome apart = run(KESTAVON_SHELL_PROBE, {}, other);
    ASSERT_EQ(apart.code, 0) << apart.err;
    EXPECT_NE(apart.out.find("probe: [null,\"dark\"]"), std::string::npos) << apart.out;
}

#ifdef KESTAVON_PROGRAM
TEST_F(ProgramTest, ProgramWithAnUnusableRendezvousKeyEndsWith101) {
    auto e = env(root_ / "data");
    e["KESTAVON_RENDEZVOUS"] = "127.0.0.1:21116";
    e["KESTAVON_RENDEZVOUS_KEY"] = "not-a-key";
    e["HOME"] = (root_ / "home").string();
    Outcome o = run(KESTAVON_PROGRAM, {}, e);
    EXPECT_EQ(o.code, 101) << o.err;
    EXPECT_NE(o.err.find("KESTAVON: Einrichtung fehlgeschlagen: "), std::string::npos) << o.err;
}
#endif

}  // namespace

// The program's start and end as a process: exit codes and texts of a failed
// start, --minimized, and the web storage kept per data directory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
    int code = -1;  // -1: still running when the time limit passed, then killed
    std::string out, err;
};

// An environment change: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The program as a child process with its output collected.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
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
            dup2(out[1], 1);
            dup2(err[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        fds_[0] = {out[0], POLLIN, 0};
        fds_[1] = {err[0], POLLIN, 0};
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { finish(); }

    // Collects output until `done` holds, the program closed its output or
    // the limit passed; whether `done` held.
    bool pump_until(const std::function<bool(const Outcome&)>& done, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (open_fds_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (done(outcome_)) return true;
            if (poll(fds_, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[4096];
                ssize_t n = read(fds_[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(fds_[i].fd);
                    fds_[i].fd = -1;
                    --open_fds_;
                } else {
                    (i == 0 ? outcome_.out : outcome_.err).append(buf, static_cast<std::size_t>(n));
                }
            }
        }
        return done(outcome_);
    }

    // Kills the program if it still runs; its outcome.
    Outcome finish() {
        if (pid_ <= 0) return outcome_;
        int status = 0;
        const bool ended = open_fds_ == 0;
        if (!ended) kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        for (auto& f : fds_)
            if (f.fd >= 0) close(f.fd);
        if (ended && WIFEXITED(status)) outcome_.code = WEXITSTATUS(status);
        return outcome_;
    }

private:
    pid_t pid_ = -1;
    pollfd fds_[2] = {};
    int open_fds_ = 2;
    Outcome outcome_;
};

// Runs the program until it ends (or is killed after `limit`).
Outcome run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env_changes,
            std::chrono::milliseconds limit = 60s) {
    Child child(program, args, env_changes);
    child.pump_until([](const Outcome&) { return false; }, limit);
    return child.finish();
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
    EnvChanges env(const std::filesystem::path& data_dir) {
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
// The real program, with its home and data folders inside the test's own and
// no rendezvous server named.
class RealProgramTest : public ProgramTest {
protected:
    EnvChanges program_env() {
        auto e = env(root_ / "data");
        e["HOME"] = (root_ / "home").string();
        e["XDG_DATA_HOME"] = (root_ / "xdg").string();
        e["KESTAVON_RENDEZVOUS"] = std::nullopt;
        e["KESTAVON_RENDEZVOUS_KEY"] = std::nullopt;
        e["SPDLOG_LEVEL"] = std::nullopt;
        return e;
    }
};

TEST_F(RealProgramTest, UnusableRendezvousKeyEndsWith101AndTheSetupText) {
    auto e = program_env();
    e["KESTAVON_RENDEZVOUS"] = "127.0.0.1:21116";
    e["KESTAVON_RENDEZVOUS_KEY"] = "not-a-key";
    Outcome o = run(KESTAVON_PROGRAM, {}, e);
    EXPECT_EQ(o.code, 101) << o.err;
    EXPECT_NE(o.err.find("KESTAVON: Einrichtung fehlgeschlagen: "), std::string::npos) << o.err;
}

TEST_F(RealProgramTest, NoDisplayEndsWith101AndTheStartText) {
    auto e = program_env();
    e["DISPLAY"] = ":4095";
    Outcome o = run(KESTAVON_PROGRAM, {}, e);
    EXPECT_EQ(o.code, 101) << o.err;
    EXPECT_NE(o.err.find("KESTAVON konnte nicht gestartet werden: "), std::string::npos) << o.err;
}

TEST_F(RealProgramTest, MinimizedStartWithoutATrayMinimisesTheMainWindow) {
    Child child(KESTAVON_PROGRAM, {"--minimized"}, program_env());
    const bool minimised = child.pump_until(
        [](const Outcome& o) { return o.out.find("Fenster main minimiert statt verborgen") != std::string::npos; }, 60s);
    Outcome o = child.finish();
    EXPECT_TRUE(minimised) << o.out << o.err;
}

// Where the program keeps its data: the web profile folder shows which data
// directory it chose.
struct DataDirCase {
    const char* name;
    std::optional<std::string> data_dir_env;  // "<root>" stands for the test's folder
    const char* beside_program;               // "", "dir", "file" or "link": what "portable" is
    const char* expected;                     // the data directory, relative to the test's folder
};

class DataDirTest : public RealProgramTest, public ::testing::WithParamInterface<DataDirCase> {};

TEST_P(DataDirTest, ProgramKeepsItsDataInTheChosenDirectory) {
    const DataDirCase& c = GetParam();
    namespace fs = std::filesystem;
    // Portable mode looks beside the running executable: a copy of the program in a folder of its own.
    fs::create_directories(root_ / "bin");
    const fs::path program = root_ / "bin" / "kestavon";
    fs::copy_file(KESTAVON_PROGRAM, program);
    const std::string beside = c.beside_program;
    if (beside == "dir") fs::create_directories(root_ / "bin" / "portable");
    if (beside == "file") std::ofstream(root_ / "bin" / "portable") << "not a folder";
    if (beside == "link") {
        fs::create_directories(root_ / "elsewhere");
        fs::create_directory_symlink(root_ / "elsewhere", root_ / "bin" / "portable");
    }
    auto e = program_env();
    e["KESTAVON_DATA_DIR"] = std::nullopt;
    if (c.data_dir_env) {
        std::string v = *c.data_dir_env;
        if (auto at = v.find("<root>"); at != std::string::npos) v.replace(at, 6, root_.string());
        e["KESTAVON_DATA_DIR"] = v;
    }
    Child child(program.string(), {}, e);
    const fs::path expected = root_ / c.expected / "webview";
    const bool there = child.pump_until([&](const Outcome&) { return fs::is_directory(expected); }, 60s);
    Outcome o = child.finish();
    ASSERT_TRUE(there) << expected << "\n" << o.out << o.err;
    for (const char* other : {"explicit", "bin/portable", "xdg/KESTAVON", "home/.local/share/KESTAVON"}) {
        std::error_code ec;
        if (fs::equivalent(root_ / other, root_ / c.expected, ec)) continue;
        EXPECT_FALSE(fs::exists(root_ / other / "webview")) << other;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    ::testing::Values(DataDirCase{"Named", "<root>/explicit", "", "explicit"},
                      DataDirCase{"NamedWinsOverPortable", "<root>/explicit", "dir", "explicit"},
                      DataDirCase{"PortableFolder", std::nullopt, "dir", "bin/portable"},
                      DataDirCase{"PortableLink", std::nullopt, "link", "elsewhere"},
                      DataDirCase{"EmptyValueKeepsPortableOff", "", "dir", "xdg/KESTAVON"},
                      DataDirCase{"PortableFileIsNoFolder", std::nullopt, "file", "xdg/KESTAVON"}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace

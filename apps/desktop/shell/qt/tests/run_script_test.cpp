// scripts/run as a user runs it: the program under an Xvfb of the script's
// own with the project's rendezvous server and relay, stopped by a
// terminal's Ctrl-C (a SIGINT to the script's process group) or by a SIGTERM
// to the script's pid, and a second run beside a live one.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "devtools_page.h"
#include "qt_harness.h"
#include "session_steps.h"

namespace kestavon::desktop::qt::testkit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool port_free(int type, int port) {
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return free;
}

// Two UDP ports in a row that nobody holds now (the script's server and relay
// take fixed ports; the machine's own run may hold the default ones).
int free_udp_pair() {
    std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 200; ++tries) {
        const int port = 30000 + static_cast<int>(pick() % 30000);
        if (port_free(SOCK_DGRAM, port) && port_free(SOCK_DGRAM, port + 1)) return port;
    }
    return 0;
}

bool alive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren == std::string::npos || line.substr(close_paren + 2, 1) != "Z";
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = start_qt_once()) GTEST_SKIP() << "no display: " << *why;
        root_ = fs::temp_directory_path() / ("kestavon-run-test-" + std::to_string(std::random_device{}()));
        // A build folder of the script's shape holding this build's programs:
        // the script's state folder lands in it, not in the real one.
        build_ = root_ / "build";
        for (const auto& [from, to] :
             {std::pair<std::string, fs::path>{KESTAVON_PROGRAM, "apps/desktop/shell/qt/kestavon"},
              {KESTAVON_RENDEZVOUS_SERVER, "tests/support/kestavon_rendezvous_server"},
              {KESTAVON_UDP_RELAY, "tests/support/kestavon_udp_relay"}}) {
            fs::create_directories((build_ / to).parent_path());
            fs::create_symlink(from, build_ / to);
        }
        port_ = free_udp_pair();
        ASSERT_NE(port_, 0);
        debug_port_ = free_debugging_port();
    }
    void TearDown() override {
        // What a failed test left running: the processes of the run, by their pid files.
        for (const char* what : {"program", "relay", "rendezvous", "xvfb"}) {
            const pid_t pid = read_pid(state() / (std::string(what) + ".pid"));
            if (alive(pid)) kill(pid, SIGKILL);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path state() const { return build_ / "run-state"; }
    fs::path data_dir() const { return root_ / "data"; }

    EnvChanges env() const {
        EnvChanges e = {
            {"KESTAVON_BUILD_DIR", build_.string()},
            {"KESTAVON_RUN_NO_BUILD", "1"},
            {"KESTAVON_RUN_PORT", std::to_string(port_)},
            {"KESTAVON_DATA_DIR", data_dir().string()},
            {"KESTAVON_RENDEZVOUS", std::nullopt},
            {"KESTAVON_RENDEZVOUS_KEY", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", (root_ / "home").string()},
            {"XDG_DATA_HOME", std::nullopt},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt},
            {"NO_COLOR", "1"},
            {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(debug_port_)},
        };
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) e["DBUS_SESSION_BUS_ADDRESS"] = no_session_bus();
        return e;
    }

    std::unique_ptr<Child> start_run() {
        return std::make_unique<Child>(KESTAVON_RUN_SCRIPT, std::vector<std::string>{}, env(),
                                       Child::Group::Own);
    }

    // The run's main page, once the program is registered at the run's server.
    std::unique_ptr<DevToolsPage> registered_page(Child& run) {
        auto page =
            DevToolsPage::attach(debug_port_, "kestavon://app/index.html", 90s, [&run] { run.pump(); });
        if (!page) return nullptr;
        const QString card = "document.querySelector('[data-testid=device-card]')?.innerText ?? ''";
        if (!page->wait_for("/\\d{3}\\s*\\d{3}\\s*\\d{3}/.test(" + card + ")", 60s)) return nullptr;
        return page;
    }

    // The processes of a run that has ended, by the pids it wrote.
    void expect_all_ended(const std::vector<pid_t>& pids, const std::string& output) {
        for (pid_t pid : pids) EXPECT_FALSE(alive(pid)) << "pid " << pid << " still runs\n" << output;
        for (const char* what : {"program", "relay", "rendezvous", "xvfb"})
            EXPECT_FALSE(fs::exists(state() / (std::string(what) + ".pid"))) << what;
    }

    // The program ended in order (its log says which signal), while its
    // display and server were still there, before the script stopped them.
    static void expect_orderly_end(const Outcome& o, int signal) {
        const std::string all = o.out + o.err;
        const auto got = all.find("Signal " + std::to_string(signal) + " erhalten, KESTAVON wird beendet");
        const auto ended = all.find("scripts/run: KESTAVON ended (exit status 0)");
        EXPECT_NE(got, std::string::npos) << all;
        EXPECT_NE(ended, std::string::npos) << all;
        EXPECT_LT(got, ended) << all;
        EXPECT_EQ(all.find("X11 connection broke"), std::string::npos) << all;
        EXPECT_EQ(all.find("Rendezvous-Anmeldung verloren"), std::string::npos) << all;
        EXPECT_EQ(o.code, 128 + signal) << all;
    }

    std::vector<pid_t> pids_of_run() const {
        std::vector<pid_t> pids;
        for (const char* what : {"program", "relay", "rendezvous", "xvfb"})
            pids.push_back(read_pid(state() / (std::string(what) + ".pid")));
        return pids;
    }

    fs::path root_, build_;
    int port_ = 0;
    int debug_port_ = 0;
};

TEST_F(RunScriptTest, CtrlCEndsTheProgramInOrderThenItsServersAndASecondRunLeavesTheFirstAlone) {
    auto run = start_run();
    auto page = registered_page(*run);
    ASSERT_TRUE(page) << run->outcome().out << run->outcome().err;
    const auto pids = pids_of_run();
    for (pid_t pid : pids) ASSERT_TRUE(alive(pid)) << pid;

    // A second run of the same build folder names the first and ends; the
    // first goes on with its servers.
    Child second(KESTAVON_RUN_SCRIPT, {}, env(), Child::Group::Own);
    second.pump_until([](const Outcome&) { return false; }, 60s);
    const Outcome refused = second.finish();
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("another run of this build folder is running (pid " +
                               std::to_string(run->pid()) + ", data folder " + data_dir().string() + ")"),
              std::string::npos)
        << refused.out << refused.err;
    for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
    EXPECT_TRUE(
        page->wait_for("/\\d{3}\\s*\\d{3}\\s*\\d{3}/.test("
                       "document.querySelector('[data-testid=device-card]').innerText)",
                       10s));

    // The theme, chosen as the user does, right before the Ctrl-C.
    ASSERT_TRUE(click_when_still(*page, "Einstellungen")) << page->last_error().toStdString();
    ASSERT_TRUE(page->wait_for(
        "[...document.querySelectorAll('button')].some(b => b.innerText.trim() === 'Hell')", 20s))
        << page->text().toStdString();
    ASSERT_TRUE(click_when_still(*page, "Hell"));
    ASSERT_TRUE(page->wait_for("localStorage.getItem('kestavon.theme') === 'light'", 10s));
    page.reset();

    run->signal_group(SIGINT);
    run->pump_until([](const Outcome&) { return false; }, 90s);
    const Outcome o = run->finish();
    expect_orderly_end(o, SIGINT);
    expect_all_ended(pids, o.out);

    // The next start of the program finds the theme.
    const EnvChanges probe = {{"KESTAVON_DATA_DIR", data_dir().string()},
                              {"KESTAVON_PROBE_SCRIPT", "localStorage.getItem('kestavon.theme')"}};
    const Outcome read = testkit::run(KESTAVON_SHELL_PROBE, {}, probe);
    EXPECT_NE(read.out.find("probe: \"light\""), std::string::npos) << read.out << read.err;
}

TEST_F(RunScriptTest, TermToTheScriptsPidEndsTheProgramInOrderThenItsServers) {
    auto run = start_run();
    ASSERT_TRUE(registered_page(*run)) << run->outcome().out << run->outcome().err;
    const auto pids = pids_of_run();
    run->send_signal(SIGTERM);
    run->pump_until([](const Outcome&) { return false; }, 90s);
    const Outcome o = run->finish();
    expect_orderly_end(o, SIGTERM);
    expect_all_ended(pids, o.out);
}

// A run killed outright leaves its program, servers and Xvfb running; the
// next run ends them, the program first and in order, and takes their place.
TEST_F(RunScriptTest, TheNextRunEndsWhatARunKilledOutrightLeftBehind) {
    auto killed = start_run();
    ASSERT_TRUE(registered_page(*killed)) << killed->outcome().out << killed->outcome().err;
    const auto left = pids_of_run();
    killed->send_signal(SIGKILL);
    // Its output pipe stays open while the program it left writes to it.
    for (pid_t pid : left) ASSERT_TRUE(alive(pid)) << pid;

    auto next = start_run();
    // The program it left holds the debug port until the next run has ended it.
    ASSERT_TRUE(next->pump_until(
        [&](const Outcome& o) {
            killed->pump();
            return !alive(left[0]) && o.out.find("scripts/run: stopping the xvfb") != std::string::npos;
        },
        90s))
        << next->outcome().out << next->outcome().err;
    auto page = registered_page(*next);
    ASSERT_TRUE(page) << next->outcome().out << next->outcome().err;
    const std::string said = next->outcome().out;
    EXPECT_NE(said.find("scripts/run: stopping the program a previous run left running (pid " +
                        std::to_string(left[0]) + ")"),
              std::string::npos)
        << said;
    for (pid_t pid : left) EXPECT_FALSE(alive(pid)) << pid;
    // The program it left ended in order: its log went to the killed run's output.
    killed->pump();
    EXPECT_NE(killed->outcome().out.find("Signal 15 erhalten, KESTAVON wird beendet"), std::string::npos)
        << killed->outcome().out;
    const auto now = pids_of_run();
    page.reset();
    next->send_signal(SIGTERM);
    next->pump_until([](const Outcome&) { return false; }, 90s);
    const Outcome o = next->finish();
    expect_orderly_end(o, SIGTERM);
    expect_all_ended(now, o.out);
}

}  // namespace
}  // namespace kestavon::desktop::qt::testkit

// The program's start and end as a process: exit codes and texts of a failed
// start, --minimized, the web storage kept per data directory, and the end
// on a stop signal.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "qt_harness.h"
#include "support/remote/xvfb_server.h"

namespace {

using namespace std::chrono_literals;

using namespace kestavon::desktop::qt::testkit;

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
        EnvChanges e = {{"DISPLAY", xvfb_->display()}, {"KESTAVON_DATA_DIR", data_dir.string()}, {"QT_QPA_PLATFORM", "xcb"}};
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) e["DBUS_SESSION_BUS_ADDRESS"] = no_session_bus();
        return e;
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
    Outcome o = run(KESTAVON_SHELL_PROBE, {"--minimized"}, env(root_ / "data"));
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

// Qt takes the arguments it knows out of argv (a session manager restoring
// the program passes "-session"); the program still starts and still sees
// its own argument beside them.
struct QtArgumentsCase {
    const char* name;
    std::vector<std::string> args;  // "<display>" stands for the test's display
};

class QtArgumentsTest : public RealProgramTest, public ::testing::WithParamInterface<QtArgumentsCase> {};

TEST_P(QtArgumentsTest, ProgramStartsAndReadsItsOwnArgument) {
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (a == "<display>") a = xvfb_->display();
    Child child(KESTAVON_PROGRAM, args, program_env());
    const bool minimised = child.pump_until(
        [](const Outcome& o) {
            return o.out.find("Fenster main minimiert statt verborgen") != std::string::npos;
        },
        60s);
    Outcome o = child.finish();
    EXPECT_TRUE(minimised) << o.out << o.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, QtArgumentsTest,
                         ::testing::Values(QtArgumentsCase{"Session", {"-session", "x", "--minimized"}},
                                           QtArgumentsCase{"Platform", {"--minimized", "-platform", "xcb"}},
                                           QtArgumentsCase{
                                               "DisplayAndSession",
                                               {"-display", "<display>", "--minimized", "-session", "x"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log-out or `kill` ends the program through its event loop like the tray's
// "Beenden", not through the signal's default action.
TEST_F(RealProgramTest, TermSignalEndsTheProgramInOrder) {
    Child child(KESTAVON_PROGRAM, {}, program_env());
    const bool started = child.pump_until(
        [](const Outcome& o) { return o.out.find("Core gestartet") != std::string::npos; }, 60s);
    ASSERT_TRUE(started) << child.outcome().out << child.outcome().err;
    child.send_signal(SIGTERM);
    child.pump_until([](const Outcome&) { return false; }, 30s);
    Outcome o = child.finish();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("Signal 15 erhalten, KESTAVON wird beendet"), std::string::npos) << o.out;
}

// One program per data folder: a second start on it asks the running one to
// show its main window and ends (it needs no display for that); another
// folder starts beside it; a program killed outright keeps no later start out.
TEST_F(RealProgramTest, ASecondStartOnOneDataFolderShowsTheRunningOnesWindowAndEnds) {
    auto started = [](const Outcome& o) { return o.out.find("Core gestartet") != std::string::npos; };
    Child first(KESTAVON_PROGRAM, {"--minimized"}, program_env());
    ASSERT_TRUE(first.pump_until(started, 60s)) << first.outcome().out << first.outcome().err;

    for (const char* display : {"", ":4095"}) {
        SCOPED_TRACE(display);
        auto e = program_env();
        if (*display) e["DISPLAY"] = display;
        const Outcome second = run(KESTAVON_PROGRAM, {}, e);
        EXPECT_EQ(second.code, 101) << second.out << second.err;
        EXPECT_NE(second.err.find("KESTAVON läuft bereits mit diesem Datenordner\n"), std::string::npos)
            << second.err;
        EXPECT_NE(second.out.find("das laufende Programm zeigt sein Hauptfenster"), std::string::npos)
            << second.out;
        EXPECT_EQ(second.out.find("Core gestartet"), std::string::npos) << second.out;
    }
    const std::string shown = "zweiter Start mit diesem Datenordner, das Hauptfenster wird gezeigt";
    ASSERT_TRUE(
        first.pump_until([&](const Outcome& o) { return o.out.find(shown) != std::string::npos; }, 30s))
        << first.outcome().out;

    auto elsewhere_env = program_env();
    elsewhere_env["KESTAVON_DATA_DIR"] = (root_ / "elsewhere").string();
    Child elsewhere(KESTAVON_PROGRAM, {"--minimized"}, elsewhere_env);
    EXPECT_TRUE(elsewhere.pump_until(started, 60s)) << elsewhere.outcome().out << elsewhere.outcome().err;

    first.send_signal(SIGKILL);
    first.finish();
    Child after_crash(KESTAVON_PROGRAM, {"--minimized"}, program_env());
    EXPECT_TRUE(after_crash.pump_until(started, 60s))
        << after_crash.outcome().out << after_crash.outcome().err;
}

// The copy an installation starts while the installing one still runs on
// the same data folder waits for it to end, then starts.
TEST_F(RealProgramTest, TheCopyAnInstallationStartsTakesTheDataFolderOverOnceTheOtherEnds) {
    auto started = [](const Outcome& o) { return o.out.find("Core gestartet") != std::string::npos; };
    Child installing(KESTAVON_PROGRAM, {"--minimized"}, program_env());
    ASSERT_TRUE(installing.pump_until(started, 60s)) << installing.outcome().out << installing.outcome().err;
    Child installed(KESTAVON_PROGRAM, {"--after-install", "--minimized"}, program_env());
    // It waits: no second program on the folder, and no request to show.
    EXPECT_FALSE(installed.pump_until(started, 2s)) << installed.outcome().out;
    installing.send_signal(SIGTERM);
    EXPECT_TRUE(installed.pump_until(started, 60s)) << installed.outcome().out << installed.outcome().err;
    installing.pump_until([](const Outcome&) { return false; }, 30s);
    EXPECT_EQ(installing.finish().out.find("zweiter Start"), std::string::npos);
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

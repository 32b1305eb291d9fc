/*
 * Checks the steps around starting and ending the process: portable mode, the path of the running
 * program, and exits with a set code. Portable mode hands on its result in the environment
 * variable KESTAVON_DATA_DIR, which the whole process shares, so the tests put it into a known
 * state before the checks that depend on it. Calls expected to end the process run inside
 * EXPECT_EXIT, where a child process exits and the parent checks the code, stderr and any file
 * left behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/logging.h"
#include "shell/process_start.h"
#include "test_env.h"

namespace kestavon::desktop {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Keeps unset (nullopt) apart from set but empty, because an empty variable is enough to suppress
// portable mode.
std::optional<std::string> data_dir_var() {
    const char* v = std::getenv("KESTAVON_DATA_DIR");
    if (!v) return std::nullopt;
    // Copied, since a later setenv or unsetenv may invalidate the pointer from getenv.
    return std::string(v);
}

TEST(PortableMode, AFolderBesideTheProgramSetsTheVariableExactly) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "portable");
    ::unsetenv("KESTAVON_DATA_DIR");
    EXPECT_TRUE(apply_portable_mode(dir.path()));
    EXPECT_EQ(data_dir_var(), (dir.path() / "portable").string());
    ::unsetenv("KESTAVON_DATA_DIR");

    // Not normalised: the folder as given, joined with "portable".
    const auto roundabout = dir.path() / "." / "";
    EXPECT_TRUE(apply_portable_mode(roundabout));
    EXPECT_EQ(data_dir_var(), (roundabout / "portable").string());
    ::unsetenv("KESTAVON_DATA_DIR");
}

TEST(PortableMode, FileLinkAndPresentVariable) {
    TempDir dir;
    const auto with_file = dir.path() / "a";
    write_file(with_file / "portable", "not a folder");
    ::unsetenv("KESTAVON_DATA_DIR");
    // The name exists but is a plain file, so portable mode stays off and the variable stays
    // unset.
    EXPECT_FALSE(apply_portable_mode(with_file));
    EXPECT_EQ(data_dir_var(), std::nullopt);

    const auto with_link = dir.path() / "b";
    std::filesystem::create_directories(with_link);
    std::filesystem::create_directories(dir.path() / "elsewhere");
    std::filesystem::create_directory_symlink(dir.path() / "elsewhere", with_link / "portable");
    EXPECT_TRUE(apply_portable_mode(with_link));
    EXPECT_EQ(data_dir_var(), (with_link / "portable").string()) << "the link's path, not its target";

    const auto dangling = dir.path() / "c";
    std::filesystem::create_directories(dangling);
    std::filesystem::create_directory_symlink(dir.path() / "gone", dangling / "portable");
    ::unsetenv("KESTAVON_DATA_DIR");
    // A link counts only while it leads to a folder; this one's target does not exist.
    EXPECT_FALSE(apply_portable_mode(dangling));

    std::filesystem::create_directories(dir.path() / "d" / "portable");
    ::setenv("KESTAVON_DATA_DIR", "", 1);
    // The folder d/portable is real, so only the variable's presence can explain the refusal, and
    // its value must stay as it was.
    EXPECT_FALSE(apply_portable_mode(dir.path() / "d")) << "present but empty suppresses the check";
    EXPECT_EQ(data_dir_var(), "");
    ::setenv("KESTAVON_DATA_DIR", "/somewhere", 1);
    EXPECT_FALSE(apply_portable_mode(dir.path() / "d"));
    EXPECT_EQ(data_dir_var(), "/somewhere");
    ::unsetenv("KESTAVON_DATA_DIR");
    EXPECT_FALSE(apply_portable_mode(dir.path() / "missing"));
    EXPECT_FALSE(apply_portable_mode(""));
}

TEST(ProcessStart, ExecutablePathIsTheRunningProgram) {
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    // Holds only while the test program is built under this name.
    EXPECT_EQ(exe->filename(), "desktop_shell_tests");
    EXPECT_EQ(build_failure_line("kein Fenster"), "KESTAVON konnte nicht gestartet werden: kein Fenster");
}

TEST(ProcessStartDeathTest, LeavingFlushesTheLogsAndEndsWithTheCode) {
    TempDir dir;
    const auto log_file = dir.path() / "log.txt";
    EXPECT_EXIT(
        {
            auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*new std::ofstream(log_file));
            rt::logger("kestavon_desktop_lib")->sinks().push_back(sink);
            rt::logger("kestavon_desktop_lib")->info("last words");
            leave_process(7);
        },
        ::testing::ExitedWithCode(7), "");
    // Nothing closes the stream in the child, so the text gets here only if leave_process flushes
    // the logger's sinks before exiting.
    EXPECT_NE(read_file(log_file).find("last words"), std::string::npos);
    // Anchored at both ends, the pattern allows the message and one line break on stderr and
    // nothing more.
    EXPECT_EXIT(fail_startup("Unable to install global subscriber: taken"), ::testing::ExitedWithCode(101),
                "^Unable to install global subscriber: taken\n$");
}

TEST(ProcessStartDeathTest, ACryptoLibraryThatCannotStartFailsTheStart) {
    EXPECT_EXIT(start_crypto_or_fail([] { return false; }), ::testing::ExitedWithCode(101),
                "^KESTAVON: libsodium konnte nicht gestartet werden\n$");
    int calls = 0;
    // The starter returns true on its first call, so this returns normally in the test's own
    // process; the count shows it was not called again.
    start_crypto_or_fail([&] { return ++calls > 0; });
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestavon::desktop

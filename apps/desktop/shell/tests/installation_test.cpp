/*
 * Checks how the program installs itself into a user's home folder on Linux: the copy, the
 * launcher entry, autostart, the carried-over data folder and the start of the copy. The tests
 * with a bed work in a temporary home, and the installed "program" is a shell script, so a start
 * can be seen by the launched.txt it leaves beside itself. A test sets the bed's variables first,
 * then takes a context from it and passes that to the function under test. Since the start is
 * detached, tests poll for launched.txt, and delete it before a second run whose start they want
 * to prove or rule out. Folder comparison and desktop-entry quoting are tested as plain functions
 * at the end.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "shell/autostart.h"
#include "shell/copy_tree.h"
#include "shell/desktop_entry.h"
#include "shell/install_paths.h"
#include "shell/installation.h"
#include "test_env.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;
using testing::env_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The permission bits of the entry itself, as lstat does not follow a symlink. The struct starts
// zeroed, so a path that cannot be read gives 0, which equals none of the modes expected in these
// tests.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with
    // 0755 also shows that none of those is set.
    return st.st_mode & 07777;
}

// Polls up to 500 times with 10 ms between, so about 5 s, because the started copy runs on its own
// and gives the test nothing to join. An empty file counts as not there yet.
bool wait_for_file(const std::filesystem::path& p) {
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(p) && std::filesystem::file_size(p) > 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A home folder, and a "program" that records how it was started beside
// itself when it runs.
struct InstallBed {
    // The order of these members matters: home and program are built from dir, and vars from home,
    // and C++ initialises members in the order they are declared.
    TempDir dir;
    std::filesystem::path home = dir.path() / "home";
    std::filesystem::path program = dir.path() / "download" / "kestavon-0.1.0";
    std::map<std::string, std::string> vars{{"HOME", home.string()}};

    InstallBed() {
        std::filesystem::create_directories(home);
        // The script finds its folder from $0, so launched.txt in the program folder proves that
        // the installed copy ran, not the download. It writes under a .tmp name and renames as its
        // last step, so a waiting test never reads half a record.
        write_file(program,
                   "#!/bin/sh\n"
                   "here=$(dirname \"$0\")\n"
                   "{ echo \"args=$*\"; env; ls /proc/self/fd | wc -l; } > \"$here/launched.txt.tmp\"\n"
                   "mv \"$here/launched.txt.tmp\" \"$here/launched.txt\"\n");
        ::chmod(program.c_str(), 0755);
    }
    // Takes the bed's variables as they are at the call: a test that changes vars asks for a new
    // context afterwards. An empty exe stands for a program that does not know its own path.
    InstallContext ctx(std::optional<std::filesystem::path> exe) const {
        return InstallContext{env_of(vars), std::move(exe)};
    }
    // canonical throws when the file is missing, so this form needs the program to be still in
    // place.
    InstallContext ctx() const { return ctx(std::filesystem::canonical(program)); }
    // The expected layout is spelled out here and not asked from the code under test, so a changed
    // default path makes the tests fail.
    std::filesystem::path program_dir() const { return home / ".local" / "lib" / "kestavon"; }
    std::filesystem::path installed() const { return program_dir() / "kestavon"; }
    std::filesystem::path data_home() const { return home / ".local" / "share"; }
};

TEST(Install, CopiesThroughTheTemporaryNameWritesTheLauncherAndStartsTheCopyWithoutTheDataOverride) {
    InstallBed bed;
    ::setenv("KESTAVON_DATA_DIR", "/must/not/reach/the/child", 1);
    // The variable set above is in the real environment only; bed.vars does not have it. So the
    // installation sees no data folder to carry over, while a child that simply inherited the
    // environment would show the variable.
    const auto before = install_status(bed.ctx());
    EXPECT_FALSE(before.installed);
    EXPECT_EQ(before.install_dir, bed.program_dir().string());
    EXPECT_EQ(install_status_json(before).dump(),
              R"({"installed":false,"portable":false,"autostart":false,"install_dir":")" +
                  bed.program_dir().string() + R"(","supported":true})");

    auto installed = install_to_programs(bed.ctx(), /*autostart=*/false);
    ::unsetenv("KESTAVON_DATA_DIR");
    // The variable is unset before this line because a failing ASSERT returns from the test at
    // once and would leave it set for the tests that follow.
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, bed.installed());
    EXPECT_EQ(read_file(bed.installed()), read_file(bed.program));
    EXPECT_EQ(mode_of(bed.installed()), 0755u);
    EXPECT_FALSE(std::filesystem::exists(bed.program_dir() / "kestavon.new"));
    EXPECT_EQ(read_file(bed.data_home() / "applications" / "kestavon.desktop"),
              *desktop_entry_text(bed.installed(), ""));
    EXPECT_FALSE(autostart_exists(bed.ctx()));

    ASSERT_TRUE(wait_for_file(bed.program_dir() / "launched.txt"));
    const auto launched = read_file(bed.program_dir() / "launched.txt");
    // The one argument: it takes the data directory over from this copy.
    EXPECT_EQ(launched.rfind("args=--after-install\n", 0), 0u) << launched;
    EXPECT_EQ(launched.find("KESTAVON_DATA_DIR"), std::string::npos) << launched;
    // The shell's ls sees 0, 1, 2 and its own directory descriptor.
    EXPECT_TRUE(launched.ends_with("\n4\n")) << launched;

    // Asked with the installed copy as the running program; the status before the installation was
    // asked from the download.
    const auto after = install_status(bed.ctx(std::filesystem::canonical(bed.installed())));
    EXPECT_TRUE(after.installed);
}

// A caller that stopped waiting called the work off before its first
// lasting step: nothing is in place afterwards and nothing was started,
// whether the program still had to be copied or was in place already.
TEST(Install, WorkCalledOffBeforeItsFirstLastingStepLeavesNothingAndStartsNothing) {
    for (const bool already_installed : {false, true}) {
        SCOPED_TRACE(already_installed ? "program already in place" : "fresh installation");
        InstallBed bed;
        std::optional<std::filesystem::path> exe = std::filesystem::canonical(bed.program);
        // The second round first installs without a gate, then removes the launch record and the
        // launcher, so that finding either one later can only come from the call that was called
        // off.
        if (already_installed) {
            ASSERT_TRUE(install_to_programs(bed.ctx(), false));
            ASSERT_TRUE(wait_for_file(bed.program_dir() / "launched.txt"));
            std::filesystem::remove(bed.program_dir() / "launched.txt");
            std::filesystem::remove(bed.data_home() / "applications" / "kestavon.desktop");
            exe = std::filesystem::canonical(bed.installed());
        }
        // A portable data folder that would be carried over.
        bed.vars["KESTAVON_DATA_DIR"] = (bed.dir.path() / "portable").string();
        // The data folder is set up after the first installation, which would otherwise have
        // carried it over itself and spoiled the check below.
        write_file(bed.dir.path() / "portable" / "identity" / "device_key.bin", "k");
        const InstallContext ctx = bed.ctx(exe);
        CommitGate gate;
        ASSERT_TRUE(gate.call_off());
        // Autostart is asked for, so that its absence afterwards says something: with false there
        // would be no entry in any case.
        auto installed = install_to_programs(ctx, /*autostart=*/true, &gate);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), "abgebrochen");
        // Called off means unchanged, not removed: a fresh bed has no program, and one installed
        // earlier keeps its copy.
        EXPECT_EQ(std::filesystem::exists(bed.installed()), already_installed);
        EXPECT_FALSE(std::filesystem::exists(bed.program_dir() / "kestavon.new"));
        EXPECT_FALSE(std::filesystem::exists(bed.data_home() / "applications" / "kestavon.desktop"));
        EXPECT_FALSE(autostart_exists(ctx));
        EXPECT_FALSE(std::filesystem::exists(bed.data_home() / "KESTAVON")) << "data carried over";
        // A started copy writes this within milliseconds.
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(std::filesystem::exists(bed.program_dir() / "launched.txt")) << "started";
    }
}

TEST(Install, RunningTheInstalledCopyCopiesNothingAndWritesAutostartWhenAsked) {
    InstallBed bed;
    ASSERT_TRUE(install_to_programs(bed.ctx(), false));
    ASSERT_TRUE(wait_for_file(bed.program_dir() / "launched.txt"));
    std::filesystem::remove(bed.program_dir() / "launched.txt");
    // An unchanged write time is the proof that nothing was copied. The short sleep makes sure
    // that a rewrite would get a different time.
    const auto mtime = std::filesystem::last_write_time(bed.installed());
    std::this_thread::sleep_for(20ms);

    const auto from_installed = bed.ctx(std::filesystem::canonical(bed.installed()));
    auto again = install_to_programs(from_installed, /*autostart=*/true);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(std::filesystem::last_write_time(bed.installed()), mtime);
    EXPECT_TRUE(autostart_exists(from_installed));
    const auto entry = read_file(bed.home / ".config" / "autostart" / "kestavon.desktop");
    EXPECT_NE(entry.find("Exec=\"" + bed.installed().string() + "\" --minimized\n"), std::string::npos) << entry;
    EXPECT_TRUE(wait_for_file(bed.program_dir() / "launched.txt")) << "started again";
}

// Each case breaks one step, roughly in the order the installation takes them: finding the paths,
// copying to kestavon.new, moving that into place, starting. The word before the colon in the text
// tells which step failed.
TEST(Install, StepFailuresCarryTheirTexts) {
    const auto installed_ctx = [](InstallBed& b) { return b.ctx(std::filesystem::canonical(b.installed())); };
    struct Case {
        const char* name;
        // Prepares the bed and gives the context to install from.
        std::function<InstallContext(InstallBed&)> prepare;
        std::string error;  // the whole text, or its start when it ends in ": "
        bool needs_non_root = false;
        std::function<void(InstallBed&)> afterwards = [](InstallBed&) {};
    };
    const std::vector<Case> cases = {
        {"program path unknown", [](InstallBed& b) { return b.ctx(std::nullopt); }, "EXE-Pfad unbekannt"},
        {"no HOME", [](InstallBed& b) { return InstallContext{env_of({}), b.program}; },
         "kein Programmverzeichnis"},
        {"the running program is gone",
         [](InstallBed& b) {
             // The context has to be taken before the file goes, because ctx() resolves the path
             // of an existing program.
             auto ctx = b.ctx();
             std::filesystem::remove(b.program);
             return ctx;
         },
         "Kopieren: No such file or directory"},
        {"read-only program folder",
         [](InstallBed& b) {
             // Mode 0500 still lets the folder be listed and entered but nothing be created in it,
             // so the copy already fails at its temporary name.
             std::filesystem::create_directories(b.program_dir());
             ::chmod(b.program_dir().c_str(), 0500);
             return b.ctx();
         },
         "Kopieren: ", true,
         [](InstallBed& b) {
             ::chmod(b.program_dir().c_str(), 0700);
             EXPECT_FALSE(std::filesystem::exists(b.program_dir() / "kestavon.new"));
         }},
        {"a non-empty folder where the program goes",
         [](InstallBed& b) {
             // A file cannot be renamed over a directory, so the copy succeeds and the move fails.
             // That leaves kestavon.new behind, and the launcher, a later step, is not written.
             write_file(b.installed() / "something", "x");
             return b.ctx();
         },
         "Ablegen: ", false,
         [](InstallBed& b) {
             EXPECT_EQ(read_file(b.program_dir() / "kestavon.new"), read_file(b.program)) << "the copy stays";
             EXPECT_EQ(read_file(b.installed() / "something"), "x");
             EXPECT_FALSE(std::filesystem::exists(b.data_home() / "applications")) << "no later step ran";
         }},
        {"a program that cannot be executed is installed but fails to start",
         [&](InstallBed& b) {
             // The program is placed by hand and is also the running one, so nothing is copied
             // that could give it the execute bit. Even root cannot execute a file with no such
             // bit, so this case needs no needs_non_root.
             std::filesystem::create_directories(b.program_dir());
             write_file(b.installed(), "x");
             ::chmod(b.installed().c_str(), 0644);
             return installed_ctx(b);
         },
         "Start: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes into read-only folders
        InstallBed bed;
        const auto ctx = c.prepare(bed);
        auto r = install_to_programs(ctx, false);
        ASSERT_FALSE(r);
        // A text ending in ": " is only the start, with the system's message after it; the size
        // check demands that something does follow.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(r.error().starts_with(c.error) && r.error().size() > c.error.size()) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        c.afterwards(bed);
    }

    TempDir dir;
    const auto no_status = install_status(InstallContext{env_of({}), dir.path() / "kestavon"});
    EXPECT_FALSE(no_status.installed);
    // Without HOME there is no folder to name, and the status reports that as an empty text
    // instead of failing. The next check treats an empty HOME the same way.
    EXPECT_EQ(no_status.install_dir, "");
    EXPECT_FALSE(programs_install_dir(env_of({{"HOME", ""}})));
    EXPECT_EQ(launch_detached("relative/kestavon").error(), "kein absoluter Pfad");
}

// The launcher and the data folder follow XDG_DATA_HOME; a relative value
// counts as unset.
TEST(Install, LauncherAndCarriedOverDataGoBelowXdgDataHome) {
    InstallBed bed;
    const auto data_home = bed.dir.path() / "xdg-data";
    bed.vars["XDG_DATA_HOME"] = data_home.string();
    const auto portable = bed.dir.path() / "download" / "portable";
    write_file(portable / "identity" / "device_secret_key.bin", "seed");
    bed.vars["KESTAVON_DATA_DIR"] = portable.string();

    auto installed = install_to_programs(bed.ctx(), false);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, bed.installed()) << "the program folder does not follow XDG_DATA_HOME";
    EXPECT_EQ(read_file(data_home / "applications" / "kestavon.desktop"),
              *desktop_entry_text(bed.installed(), ""));
    EXPECT_EQ(read_file(data_home / "KESTAVON" / "identity" / "device_secret_key.bin"), "seed");
    EXPECT_FALSE(std::filesystem::exists(bed.data_home())) << "nothing below ~/.local/share";
    // The started script writes into the bed's folder, so the test waits for its final rename
    // before the bed goes out of scope.
    EXPECT_TRUE(wait_for_file(bed.program_dir() / "launched.txt"));

    bed.vars["XDG_DATA_HOME"] = "relative/data";
    EXPECT_EQ(launcher_path(env_of(bed.vars)), bed.data_home() / "applications" / "kestavon.desktop");
    EXPECT_EQ(default_data_dir(env_of(bed.vars)), bed.data_home() / "KESTAVON");
}

TEST(Install, CarryOverOfThePortableDataFolderAndItsGuards) {
    struct Case {
        const char* name;
        std::function<std::string(InstallBed&)> data_dir;  // the value of KESTAVON_DATA_DIR, or "<absent>"
        bool marker_in_target;
        std::string outcome;  // "copied", "skipped", or the start of the error
    };
    const auto portable = [](InstallBed& b) { return (b.dir.path() / "download" / "portable").string(); };
    // The same folder is spelled with an extra "." so that comparing the texts would miss it. The
    // two nested cases cover both directions: home contains the target, and KESTAVON/old lies
    // inside it. Sameness is a quiet skip, nesting an error, since copying a folder into itself
    // has no sensible end.
    const std::vector<Case> cases = {
        {"absent", [](InstallBed&) { return std::string("<absent>"); }, false, "skipped"},
        {"empty value", [](InstallBed&) { return std::string(); }, false, "skipped"},
        {"portable folder", portable, false, "copied"},
        {"identity already there", portable, true, "skipped"},
        {"same folder", [](InstallBed& b) { return (b.data_home() / "." / "KESTAVON").string(); }, false, "skipped"},
        {"source holds the target", [](InstallBed& b) { return b.home.string(); }, false,
         "Daten übernehmen: „"},
        {"target holds the source", [](InstallBed& b) { return (b.data_home() / "KESTAVON" / "old").string(); },
         false, "Daten übernehmen: „"},
        {"missing source", [](InstallBed& b) { return (b.dir.path() / "nowhere").string(); }, false,
         "Daten übernehmen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallBed bed;
        const auto source = bed.dir.path() / "download" / "portable";
        write_file(source / "settings.json", "{\"device_name\":\"p\"}");
        write_file(source / "identity" / "device_secret_key.bin", "seed");
        // A link out of the data folder; the copy must bring over neither the link nor the file it
        // points to.
        std::filesystem::create_symlink("/etc/passwd", source / "identity" / "link");
        const auto target = bed.data_home() / "KESTAVON";
        // The target is not empty: settings.json is in both folders and shows whether the copy
        // replaced it, other.txt is only here and must survive each case. The folder "old" exists
        // so that the case using it as the source has a real folder.
        write_file(target / "settings.json", "old");
        write_file(target / "other.txt", "stays");
        std::filesystem::create_directories(target / "old");
        // One key file in the target is enough to skip the whole carry-over: settings.json then
        // stays "old" too, so an existing identity is not mixed with foreign settings.
        if (c.marker_in_target) write_file(target / "identity" / "device_secret_key.bin", "mine");
        const auto value = c.data_dir(bed);
        // "<absent>" leaves the variable out, which keeps the unset case apart from the one where
        // it is set to an empty text.
        if (value != "<absent>") bed.vars["KESTAVON_DATA_DIR"] = value;

        auto r = install_to_programs(bed.ctx(), false);
        if (c.outcome == "copied" || c.outcome == "skipped") {
            ASSERT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().rfind(c.outcome, 0), 0u) << r.error();
        }
        EXPECT_EQ(read_file(target / "other.txt"), "stays");
        if (c.outcome == "copied") {
            EXPECT_EQ(read_file(target / "settings.json"), "{\"device_name\":\"p\"}");
            EXPECT_EQ(read_file(target / "identity" / "device_secret_key.bin"), "seed");
            // The copied folder is 0700 and the files 0600, so only the owner can read the key and
            // the settings.
            EXPECT_EQ(mode_of(target / "identity"), 0700u);
            EXPECT_EQ(mode_of(target / "identity" / "device_secret_key.bin"), 0600u);
            EXPECT_EQ(mode_of(target / "settings.json"), 0600u);
            // symlink_status looks at the entry itself, so a copied link would be found even if it
            // pointed nowhere.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target / "identity" / "link")));
            EXPECT_EQ(read_file(source / "settings.json"), "{\"device_name\":\"p\"}") << "copied, not moved";
        } else {
            EXPECT_EQ(read_file(target / "settings.json"), "old");
        }
        if (c.marker_in_target) {
            EXPECT_EQ(read_file(target / "identity" / "device_secret_key.bin"), "mine");
        }
        // Only a successful installation started a copy; after an error there is no record to wait
        // for.
        if (r) {
            EXPECT_TRUE(wait_for_file(bed.program_dir() / "launched.txt"));
        }
    }
}

TEST(FolderRelation, CanonicalComparison) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
    EXPECT_EQ(folder_relation(dir.path() / "a", dir.path() / "link"), FolderRelation::Same);
    EXPECT_EQ(folder_relation(dir.path() / "a/", dir.path() / "a"), FolderRelation::Same);
    // Nested says nothing about which folder is the outer one: here the first lies in the second,
    // in the next check the second lies in the first. That one also names folders that do not
    // exist yet, as a target may not before the first copy.
    EXPECT_EQ(folder_relation(dir.path() / "link" / "b", dir.path() / "a"), FolderRelation::Nested);
    EXPECT_EQ(folder_relation(dir.path() / "a", dir.path() / "a" / "new" / "deeper"), FolderRelation::Nested);
    // "ab" begins with the same letter as "a" but is a different folder, so the comparison must go
    // by whole path components.
    EXPECT_EQ(folder_relation(dir.path() / "a", dir.path() / "ab"), FolderRelation::Separate);
}

TEST(DesktopEntry, BothQuotingLayersForAnAwkwardPath) {
    const std::filesystem::path program = "/home/Jo \"J\" $HOME `x` 100%\\a/kestavon";
    auto exec = desktop_exec_value(program, "--minimized");
    ASSERT_TRUE(exec) << exec.error();
    // The first layer puts a backslash before a quote, dollar, backtick or backslash, and the
    // second doubles each backslash. So " becomes \" and then \\", and a single backslash becomes
    // two and then four. The percent sign is doubled because Exec reads it as the start of a field
    // code.
    EXPECT_EQ(*exec, R"("/home/Jo \\"J\\" \\$HOME \\`x\\` 100%%\\\\a/kestavon" --minimized)");
    auto text = desktop_entry_text(program, "");
    ASSERT_TRUE(text);
    // Exec takes both layers, Path only the second: there the backslash is merely doubled, and
    // quotes, dollar, backticks and the single percent sign stay as they are.
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.5\n"
              "Name=KESTAVON\n"
              "Comment=KESTAVON Remote Desktop\n"
              "Exec=\"/home/Jo \\\\\"J\\\\\" \\\\$HOME \\\\`x\\\\` 100%%\\\\\\\\a/kestavon\"\n"
              "Path=/home/Jo \"J\" $HOME `x` 100%\\\\a\n"
              "Terminal=false\n"
              "Categories=Network;RemoteAccess;\n");
    EXPECT_EQ(*desktop_exec_value("/opt/my apps/kestavon", ""), "\"/opt/my apps/kestavon\"");

    // Newline, tab, the DEL character and a byte that is not valid UTF-8 are refused and not
    // escaped, by the Exec value and by the whole entry alike.
    for (const char* bad : {"/home/a\nb/kestavon", "/home/a\tb/kestavon", "/home/a\x7f/kestavon",
                            "/home/\xff/kestavon"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(desktop_exec_value(bad, ""));
        EXPECT_FALSE(desktop_entry_text(bad, ""));
    }
}

TEST(Autostart, OnOffAndOffWhenAbsent) {
    InstallBed bed;
    const auto config = bed.dir.path() / "config";
    bed.vars["XDG_CONFIG_HOME"] = config.string();
    const auto entry = config / "autostart" / "kestavon.desktop";

    ASSERT_TRUE(set_autostart_entry(bed.ctx(), false)) << "absent counts as deleted";
    EXPECT_FALSE(autostart_exists(bed.ctx()));
    ASSERT_TRUE(set_autostart_entry(bed.ctx(), true));
    ASSERT_TRUE(set_autostart_entry(bed.ctx(), true)) << "again replaces it";
    EXPECT_TRUE(autostart_exists(bed.ctx()));
    EXPECT_EQ(read_file(entry), *desktop_entry_text(std::filesystem::canonical(bed.program), "--minimized"));
    // Counts the entries of the folder: after writing twice, only kestavon.desktop may be there.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config / "autostart"), {}), 1)
        << "no temporary file left";
    ASSERT_TRUE(set_autostart_entry(bed.ctx(), false));
    EXPECT_FALSE(autostart_exists(bed.ctx()));
    EXPECT_EQ(set_autostart_entry(bed.ctx(std::nullopt), true).error(), "EXE-Pfad unbekannt");

    bed.vars["XDG_CONFIG_HOME"] = "relative/config";
    EXPECT_EQ(autostart_path(env_of(bed.vars)), bed.home / ".config" / "autostart" / "kestavon.desktop");

    // Deleting needs write permission on the folder, not on the file, so 0500 on autostart makes
    // the removal fail. Root is not held back by that, hence the condition.
    if (::geteuid() != 0) {
        bed.vars["XDG_CONFIG_HOME"] = config.string();
        ASSERT_TRUE(set_autostart_entry(bed.ctx(), true));
        ::chmod((config / "autostart").c_str(), 0500);
        auto refused = set_autostart_entry(bed.ctx(), false);
        ::chmod((config / "autostart").c_str(), 0700);
        // The folder's mode is put back before this line, since a failing ASSERT would return and
        // leave it read-only.
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), entry.string() + ": Permission denied");
    }
}

}  // namespace
}  // namespace kestavon::desktop

/*
 * Checks how the data folder is chosen from environment variables and created on disk, and that
 * the key folder below it is closed to other users. The data_dir tests hand over a lookup built by
 * env_of, so they do not depend on the variables of the machine they run on. Only the last test
 * sets a real variable and reads it back through process_environment. Folders that should come
 * into being lie below a TempDir.
 */
#include "identity/data_dir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/general/temp_dir.h"

namespace kestavon::identity {
namespace {

namespace fs = std::filesystem;

// The lambda owns its copy of the map, so the lookup stays valid after the argument is gone. A
// variable set to "" comes back as an empty string, not as nullopt, which lets the cases tell "set
// but empty" from "not set".
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(DataDir, FollowsTheVariablesInOrder) {
    testsupport::TempDir tmp;
    const std::string root = tmp.path().string();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {"explicit folder, taken unchanged",
         {{"KESTAVON_DATA_DIR", root + "/mine"}, {"XDG_DATA_HOME", root + "/xdg"}, {"HOME", root + "/home"}},
         root + "/mine"},
        {"empty explicit folder counts as unset",
         {{"KESTAVON_DATA_DIR", ""}, {"XDG_DATA_HOME", root + "/xdg"}, {"HOME", root + "/home"}},
         root + "/xdg/KESTAVON"},
        {"XDG_DATA_HOME",
         {{"XDG_DATA_HOME", root + "/xdg"}, {"HOME", root + "/home"}},
         root + "/xdg/KESTAVON"},
        {"empty XDG_DATA_HOME",
         {{"XDG_DATA_HOME", ""}, {"HOME", root + "/home"}},
         root + "/home/.local/share/KESTAVON"},
        {"relative XDG_DATA_HOME is ignored",
         {{"XDG_DATA_HOME", "relative/xdg"}, {"HOME", root + "/home"}},
         root + "/home/.local/share/KESTAVON"},
        {"only HOME", {{"HOME", root + "/home"}}, root + "/home/.local/share/KESTAVON"},
        {"nested missing parents", {{"KESTAVON_DATA_DIR", root + "/a/b/c"}}, root + "/a/b/c"},
    };
    // The cases share one root, so the folder of an earlier case may already exist when a later
    // one asks for it. The directory check proves that data_dir creates the folder with its
    // missing parents and does not merely name it.
    for (const auto& c : cases) {
        auto dir = data_dir(env_of(c.env));
        ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error().message();
        EXPECT_EQ(*dir, c.expected) << c.name;
        EXPECT_TRUE(fs::is_directory(c.expected)) << c.name << ": created";
    }
}

TEST(DataDir, ExistingFolderIsNoError) {
    testsupport::TempDir tmp;
    auto env = env_of({{"KESTAVON_DATA_DIR", tmp.path().string()}});
    EXPECT_TRUE(data_dir(env).ok());
    EXPECT_TRUE(data_dir(env).ok());
}

// An empty HOME counts as no HOME, so no candidate is left and the kind is Unavailable. A folder
// that was chosen but cannot be made gives Access instead.
TEST(DataDir, FailsWithoutAnyFolderOrWhenItCannotBeMade) {
    auto none = data_dir(env_of({{"KESTAVON_DATA_DIR", ""}, {"HOME", ""}}));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind(), KeyStoreError::Kind::Unavailable);
    EXPECT_EQ(none.error().message(), "Schlüsselspeicher nicht verfügbar: kein Datenverzeichnis");

    testsupport::TempDir tmp;
    std::ofstream(tmp / "file") << "x";
    // A regular file blocks both paths: the first is the file itself, the second would need the
    // file as its parent folder.
    for (const std::string& path : {(tmp / "file").string(), (tmp / "file" / "below").string()}) {
        auto blocked = data_dir(env_of({{"KESTAVON_DATA_DIR", path}}));
        ASSERT_FALSE(blocked.ok()) << path;
        EXPECT_EQ(blocked.error().kind(), KeyStoreError::Kind::Access);
        // rfind with position 0 can match only at the start, so this is a prefix check; the text
        // after the prefix is left open.
        EXPECT_EQ(blocked.error().message().rfind("Schlüsselspeicher-Zugriff fehlgeschlagen: ", 0), 0u);
    }
}

TEST(KeyStoreDir, IsTheOwnerOnlyFolderIdentity) {
    testsupport::TempDir tmp;
    auto dir = key_store_dir(tmp / "data");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, tmp / "data" / "identity");
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so any of those would
    // fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(key_store_dir(tmp / "data").ok()) << "an existing folder";
}

TEST(ProcessEnvironment, ReadsThisProcess) {
    ::setenv("KESTAVON_TEST_PROBE", "wert", 1);
    const EnvLookup env = process_environment();
    EXPECT_EQ(env("KESTAVON_TEST_PROBE"), std::optional<std::string>("wert"));
    EXPECT_EQ(env("KESTAVON_TEST_NEVER_SET_42"), std::nullopt);
}

}  // namespace
}  // namespace kestavon::identity

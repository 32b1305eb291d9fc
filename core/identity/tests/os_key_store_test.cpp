// The file store's own rules: file names and contents, what protects the
// files, atomic replacement, and entries that outlive the process.

#include "identity/os_key_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "identity/data_dir.h"
#include "identity/protected_file.h"
#include "support/general/temp_dir.h"

namespace kestavon::identity {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Start of every Access message; the tests compare only this part because the detail after it
// varies with the cause.
constexpr std::string_view kAccessPrefix = "Schlüsselspeicher-Zugriff fehlgeschlagen: ";

// Puts a file in place behind the store's back. The mode that ofstream gives a new file depends on
// the umask, so chmod sets the wanted one explicitly afterwards.
void write_raw(const fs::path& path, const Bytes& bytes, mode_t mode = 0600) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

// Reads the bytes without the store's own checks. A file that cannot be opened yields an empty
// result.
Bytes read_raw(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself and does not follow a link, so the mode is never that of a
// link's target.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own store folder, made by key_store_dir with owner-only access.
class FileStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = key_store_dir(tmp_.path());
        ASSERT_TRUE(made.ok()) << made.error().message();
        dir_ = *made;
    }

    testsupport::TempDir tmp_;
    fs::path dir_;
    // Every call builds a new OsKeyStore on the same folder, so a value written through one and
    // read through another must have come from the file.
    OsKeyStore store() const { return OsKeyStore(dir_); }
};

TEST(KeyFileName, KeepsLettersDigitsAndHyphensOnly) {
    struct Case {
        const char* entry;
        const char* file;
    };
    // A replaced character gives one '_' however many UTF-8 bytes it has, while each malformed
    // byte gives its own. In "secret_../../etc/passwd" the six characters between "secret_" and
    // "etc" become six underscores, seven with the one already there, so no path separator is left
    // and the name cannot leave the folder.
    const std::vector<Case> cases = {
        {"device_secret_key", "device_secret_key.bin"},
        {"secret_a.b/ü", "secret_a_b__.bin"},
        {"secret_../../etc/passwd", "secret_______etc_passwd.bin"},
        {"A-z09", "A-z09.bin"},
        {"x y\tz", "x_y_z.bin"},
        {"€𝄞", "__.bin"},  // three and four UTF-8 bytes, one '_' each
        {"\xFF\xFE", "__.bin"},
        {"", ".bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(key_file_name(c.entry), c.file) << c.entry;
    EXPECT_EQ(key_file_path("/x/identity", "device_id"), fs::path("/x/identity/device_id.bin"));
}

TEST_F(FileStore, EntriesLiveInTheirNamedFiles) {
    auto s = store();
    ASSERT_TRUE(s.store_secret("a.b/ü", Bytes{1}).ok());
    ASSERT_TRUE(s.store_secret_key(Bytes(32, 9)).ok());
    ASSERT_TRUE(s.store_device_id(123456789).ok());
    ASSERT_TRUE(s.store_device_name("Büro").ok());
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"device_id.bin", "device_name.bin",
                                                        "device_secret_key.bin", "secret_a_b__.bin"}));
    // The installer tells an existing identity by this file.
    EXPECT_EQ(read_raw(dir_ / "device_secret_key.bin"), Bytes(32, 9));
    // The ID is stored as eight bytes with the lowest first: 123456789 is 0x075BCD15, hence 15 CD
    // 5B 07 and four zero bytes. The store does not test the check digit, which this number would
    // fail.
    EXPECT_EQ(read_raw(dir_ / "device_id.bin"), (Bytes{0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0}));
    // The name is plain UTF-8 without length or terminator; 'ü' takes the two bytes C3 BC.
    EXPECT_EQ(read_raw(dir_ / "device_name.bin"), (Bytes{'B', 0xC3, 0xBC, 'r', 'o'}));
}

TEST_F(FileStore, DeviceIdAndNameFilesAreReadStrictly) {
    struct IdCase {
        Bytes content;
        std::optional<std::uint64_t> id;
    };
    // Only exactly eight bytes count as an ID. Seven, nine or none read as "no ID stored", with a
    // successful result.
    const std::vector<IdCase> ids = {
        {{0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0}, 123456789},
        {{0x15, 0xCD, 0x5B, 0x07, 0, 0, 0}, std::nullopt},
        {{0x15, 0xCD, 0x5B, 0x07, 0, 0, 0, 0, 0}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : ids) {
        write_raw(dir_ / "device_id.bin", c.content);
        auto id = store().load_device_id();
        ASSERT_TRUE(id.ok()) << "a wrong length is no error";
        EXPECT_EQ(*id, c.id) << c.content.size() << " bytes";
    }
    struct NameCase {
        Bytes content;
        std::optional<std::string> name;
    };
    // An empty file is a stored empty name, but bytes that are not valid UTF-8 read as no name at
    // all, so callers never receive malformed text.
    const std::vector<NameCase> names = {
        {{}, std::string()},
        {{'P', 'C'}, std::string("PC")},
        {{0xFF, 0xFE}, std::nullopt},
        {{'a', 0xC3}, std::nullopt},         // cut off in the middle of a character
        {{0xC0, 0xAF}, std::nullopt},        // overlong form
        {{0xED, 0xA0, 0x80}, std::nullopt},  // surrogate
    };
    for (const auto& c : names) {
        write_raw(dir_ / "device_name.bin", c.content);
        auto name = store().load_device_name();
        ASSERT_TRUE(name.ok());
        EXPECT_EQ(*name, c.name);
    }
}

TEST_F(FileStore, FolderAndFilesAreForTheOwnerOnly) {
    ASSERT_EQ(mode_of(dir_), 0700u);
    ::chmod(dir_.c_str(), 0755);
    // The write has to restore 0700 on the folder that was just opened to 0755; the new file
    // itself gets 0600.
    ASSERT_TRUE(store().store_secret_key(Bytes(32, 1)).ok());
    EXPECT_EQ(mode_of(dir_), 0700u) << "a folder opened up by someone is closed again";
    EXPECT_EQ(mode_of(dir_ / "device_secret_key.bin"), 0600u);

    ::chmod((dir_ / "device_secret_key.bin").c_str(), 0644);
    // Reading tightens as well: after the load the file is back at 0600 without having been
    // written again.
    ASSERT_TRUE(store().load_secret_key().ok());
    EXPECT_EQ(mode_of(dir_ / "device_secret_key.bin"), 0600u);
}

// The ASSERT leaves only this helper, not the calling test, so the caller goes on with its next
// check. The label what tells which call failed.
void expect_access_error(const StoreResult<std::optional<SecretBytes>>& r, const char* what) {
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_EQ(r.error().kind(), KeyStoreError::Kind::Access) << what;
    EXPECT_EQ(r.error().message().rfind(kAccessPrefix, 0), 0u) << r.error().message();
}

TEST_F(FileStore, SymbolicLinksAreNotFollowed) {
    const fs::path elsewhere = tmp_ / "elsewhere";
    write_raw(elsewhere, Bytes{'x'});
    fs::create_symlink(elsewhere, dir_ / "secret_linked.bin");
    expect_access_error(store().load_secret("linked"), "entry is a link");

    // Reading through a link is refused, but writing works because a new file takes the link's
    // name. The target keeps its old content, and afterwards the entry is a regular file.
    ASSERT_TRUE(store().store_secret("linked", Bytes{'n', 'e', 'w'}).ok());
    EXPECT_EQ(read_raw(elsewhere), Bytes{'x'}) << "writing replaces the link, not its target";
    EXPECT_FALSE(fs::is_symlink(dir_ / "secret_linked.bin"));

    const fs::path linked_dir = tmp_ / "identity-link";
    fs::create_directory_symlink(dir_, linked_dir);
    // The same folder reached through a link is refused for reading and writing, although "linked"
    // is a readable entry by now. So the error can only come from the folder being a link.
    OsKeyStore through_link(linked_dir);
    expect_access_error(through_link.load_secret("linked"), "folder is a link");
    EXPECT_FALSE(through_link.store_secret("other", Bytes{1}).ok());
    EXPECT_FALSE(fs::exists(dir_ / "secret_other.bin"));
}

TEST_F(FileStore, OnlyRegularFilesAreRead) {
    fs::create_directory(dir_ / "secret_dir.bin");
    expect_access_error(store().load_secret("dir"), "a folder");
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a store
    // that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ / "secret_fifo.bin").c_str(), 0600), 0);
    expect_access_error(store().load_secret("fifo"), "a FIFO, which must not block the read");
}

TEST_F(FileStore, FilesOfAnotherUserAreRefused) {
    // Only root may give files away. Root also passes the ordinary permission checks, so a refusal
    // here must come from comparing the owner.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    constexpr uid_t kOther = 4242;
    write_raw(dir_ / "secret_foreign.bin", Bytes{1, 2});
    ASSERT_EQ(::chown((dir_ / "secret_foreign.bin").c_str(), kOther, kOther), 0);
    expect_access_error(store().load_secret("foreign"), "file of another user");

    ASSERT_EQ(::chown(dir_.c_str(), kOther, kOther), 0);
    // No key was ever stored, so with a folder of the right owner this would be a successful empty
    // result. The error shows that the folder's owner is checked before a missing entry is
    // reported.
    expect_access_error(store().load_secret_key(), "folder of another user");
    EXPECT_FALSE(store().store_secret_key(Bytes(32, 1)).ok());
}

TEST_F(FileStore, WritesLeaveNoTemporaryFiles) {
    auto s = store();
    // Repeated replacement and a deletion must leave exactly one file, so a temporary file from
    // any of the writes would show up in the listing.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.store_device_name("name " + std::to_string(i)).ok());
    ASSERT_TRUE(s.store_secret("gone", Bytes{1}).ok());
    ASSERT_TRUE(s.store_secret("gone", std::nullopt).ok());
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"device_name.bin"});

    // A write that cannot be put in place fails and cleans up after itself.
    fs::create_directory(dir_ / "secret_blocked.bin");
    write_raw(dir_ / "secret_blocked.bin" / "inside", Bytes{1});
    auto blocked = s.store_secret("blocked", Bytes{2});
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message().rfind(kAccessPrefix, 0), 0u);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"device_name.bin", "secret_blocked.bin"}));
}

TEST_F(FileStore, ALeftoverFromACrashedWriteChangesNothing) {
    auto s = store();
    ASSERT_TRUE(s.store_device_id(123456782).ok());
    // A crash before the rename leaves only a temporary sibling behind.
    write_raw(dir_ / "device_id.0123456789abcdef.tmp", Bytes{1, 2, 3});
    // Entries are looked up by their exact .bin name, so the leftover .tmp file is neither read
    // nor in the way of the next write.
    EXPECT_EQ(*s.load_device_id(), std::optional<std::uint64_t>(123456782));
    ASSERT_TRUE(s.store_device_id(100000009).ok());
    EXPECT_EQ(*s.load_device_id(), std::optional<std::uint64_t>(100000009));
}

TEST_F(FileStore, AMissingFolderHoldsNoEntries) {
    // Reading and deleting treat a missing folder like an empty store. Writing fails instead of
    // creating the folder, which is the job of key_store_dir.
    OsKeyStore gone(tmp_ / "no-such-folder");
    auto key = gone.load_secret_key();
    ASSERT_TRUE(key.ok());
    EXPECT_FALSE(key->has_value());
    EXPECT_TRUE(gone.delete_device_id().ok());
    auto stored = gone.store_device_id(123456782);
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().kind(), KeyStoreError::Kind::Access);
}

// Runs the helper program with the store's folder; returns its output.
std::string run_tool(const fs::path& dir, const std::string& args) {
    const std::string cmd = std::string(KESTAVON_KEY_STORE_TOOL) + " " + dir.string() + " " + args;
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "popen failed";
    // c is an int so that EOF stays distinct from every byte value, including 0xFF.
    for (int c; (c = std::fgetc(pipe)) != EOF;) out.push_back(static_cast<char>(c));
    // pclose waits for the helper to end, so its files are complete when run_tool returns. The
    // status is in wait format: WIFEXITED is false after a signal, and only then does WEXITSTATUS
    // carry no meaning.
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd << ": " << out;
    return out;
}

TEST_F(FileStore, EntriesOutliveTheProcessThatWroteThem) {
    // Another process writes, this one reads.
    run_tool(dir_, "write");
    auto s = store();
    EXPECT_EQ(*s.load_device_id(), std::optional<std::uint64_t>(123456782));
    EXPECT_EQ(*s.load_device_name(), std::optional<std::string>("Werkstatt"));
    auto seed = s.load_secret_key();
    ASSERT_TRUE(seed.ok() && seed->has_value());
    EXPECT_EQ(Bytes((*seed)->begin(), (*seed)->end()), Bytes(32, 0xA5));
    auto password = s.load_secret(kAccessPasswordSecret);
    ASSERT_TRUE(password.ok() && password->has_value());
    EXPECT_EQ(std::string((*password)->begin(), (*password)->end()), "Passwort!");

    // This process writes, another one reads.
    ASSERT_TRUE(s.store_device_id(100000009).ok());
    // With the password deleted and the ID replaced here, the helper must print the new ID and
    // "none", while name and seed are still those the first helper process wrote.
    ASSERT_TRUE(s.store_secret(kAccessPasswordSecret, std::nullopt).ok());
    EXPECT_EQ(run_tool(dir_, "read"), "id=100000009 name=Werkstatt seed=32 password=none\n");
}

}  // namespace
}  // namespace kestavon::identity

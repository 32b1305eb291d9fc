/*
 * Reads, replaces and deletes single entry files inside one folder. Each operation opens the
 * folder first, checks its owner and mode, and then reaches the file relative to that descriptor,
 * so a folder swapped at the same path meanwhile does not redirect it. Writers fill a temporary
 * file and rename it over the entry; a reader that already opened the old file goes on reading the
 * old content. No state or lock is kept between calls.
 */
#include "identity/protected_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "identity/utf8.h"
#include "runtime/unique_fd.h"

namespace kestavon::identity {
namespace {

// check_owned compares these modes exactly, so they also decide what an existing folder or file is
// changed to.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr int kTempNameAttempts = 8;

using rt::UniqueFd;

std::string os_text(int error) {
    return std::generic_category().message(error);
}

KeyStoreError os_error(const std::filesystem::path& path, int error) {
    return KeyStoreError::access(fmt::format("{}: {}", path.string(), os_text(error)));
}

KeyStoreError os_error(const std::filesystem::path& dir, std::string_view name, int error) {
    return os_error(dir / name, error);
}

// Owner and permissions of an open folder or file: it must belong to the
// user running the program; wider permissions than `mode` are narrowed.
StoreResult<void> check_owned(int fd, const std::filesystem::path& path, bool want_dir, mode_t mode) {
    // Works on the open descriptor, not the path, so the object tested is the very one used
    // afterwards.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return rt::err(os_error(path, errno));
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        return rt::err(KeyStoreError::access(
            fmt::format("{}: {}", path.string(), want_dir ? "kein Ordner" : "keine gewöhnliche Datei")));
    }
    if (st.st_uid != ::geteuid()) {
        return rt::err(
            KeyStoreError::access(fmt::format("{}: gehört nicht dem angemeldeten Benutzer", path.string())));
    }
    // 07777 keeps the permission bits and drops the file type. A file at 0644 is set to 0600, and
    // so is one at 0400, since any difference counts.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return rt::err(os_error(path, errno));
    return {};
}

// The store's folder, or none when it does not exist.
StoreResult<std::optional<UniqueFd>> open_dir(const std::filesystem::path& dir) {
    // O_NOFOLLOW makes a symbolic link in the last path component fail instead of being followed.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // Saved at once, since later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT) return std::optional<UniqueFd>{};
        return rt::err(os_error(dir, error));
    }
    if (auto owned = check_owned(fd.get(), dir, true, kDirMode); !owned)
        return rt::err(std::move(owned).error());
    return std::optional<UniqueFd>(std::move(fd));
}

// For writes, which need the folder: its absence becomes an ENOENT error here, where open_dir
// reports none.
StoreResult<UniqueFd> open_existing_dir(const std::filesystem::path& dir) {
    auto fd = open_dir(dir);
    if (!fd) return rt::err(std::move(fd).error());
    if (!*fd) return rt::err(os_error(dir, ENOENT));
    return std::move(**fd);
}

// Flushing the folder makes a rename or removal in it survive a crash; flushing the file alone
// does not cover its name.
StoreResult<void> sync_dir(int dir_fd, const std::filesystem::path& dir) {
    if (::fsync(dir_fd) != 0) return rt::err(os_error(dir, errno));
    return {};
}

// "device_id.bin" → "device_id.<16 random hex digits>.tmp": unique, so two
// writers of one entry never write into the same temporary file.
std::string temp_name_for(std::string_view file_name) {
    std::uint8_t random[8];
    randombytes_buf(random, sizeof random);
    char hex[2 * sizeof random + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    // Relies on a name from key_file_name, which ends in these four characters.
    file_name.remove_suffix(4);  // ".bin"
    return fmt::format("{}.{}.tmp", file_name, hex);
}

StoreResult<void> write_all(int fd, std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
    // write may take fewer bytes than asked, so the loop goes on with the rest. An empty span
    // writes nothing and succeeds.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return rt::err(os_error(path, errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

StoreResult<void> replace_file(int dir_fd, const std::filesystem::path& dir, const std::string& name,
                               std::span<const std::uint8_t> bytes) {
    std::string temp;
    UniqueFd fd;
    // O_EXCL refuses a name that exists, and only that case (EEXIST) draws a new one; other errors
    // end the attempt at once.
    for (int attempt = 0; attempt < kTempNameAttempts && !fd.valid(); ++attempt) {
        temp = temp_name_for(name);
        fd = UniqueFd(
            ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        if (!fd.valid() && errno != EEXIST) return rt::err(os_error(dir, temp, errno));
    }
    if (!fd.valid()) return rt::err(os_error(dir, temp, EEXIST));

    auto written = write_all(fd.get(), bytes, dir / temp);
    int error = 0;
    // Each step runs only if all before it succeeded. The data must reach the disk before the
    // rename, or a crash could leave the entry's name on a file with missing content. close is
    // checked too, as it can report a late write error.
    if (written && ::fsync(fd.get()) != 0) error = errno;
    if (written && error == 0 && fd.close() != 0) error = errno;
    if (written && error == 0 && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) error = errno;
    if (!written || error != 0) {
        // No one else knows the temporary name, so nothing would ever reuse it.
        fd.reset();
        ::unlinkat(dir_fd, temp.c_str(), 0);
        if (!written) return rt::err(std::move(written).error());
        return rt::err(os_error(dir, temp, error));
    }
    return sync_dir(dir_fd, dir);
}

StoreResult<void> delete_file(int dir_fd, const std::filesystem::path& dir, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        const int error = errno;
        // Already absent counts as deleted, and with nothing changed the folder needs no flush.
        if (error == ENOENT) return {};
        return rt::err(os_error(dir, name, error));
    }
    return sync_dir(dir_fd, dir);
}

}  // namespace

// Replaces whole code points, so "büro 1" gives "b_ro_1.bin". '/' and '.' are replaced as well,
// which keeps the result a single path component.
std::string key_file_name(std::string_view entry) {
    std::string name;
    name.reserve(entry.size() + 4);
    while (!entry.empty()) {
        const CodePoint cp = decode_utf8(entry);
        const char32_t c = cp.value;
        const bool kept =
            (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
        name.push_back(kept ? static_cast<char>(c) : '_');
        entry.remove_prefix(cp.length);
    }
    name += ".bin";
    return name;
}

std::filesystem::path key_file_path(const std::filesystem::path& dir, std::string_view entry) {
    return dir / key_file_name(entry);
}

StoreResult<void> write_protected(const std::filesystem::path& dir, std::string_view entry,
                                  std::optional<std::span<const std::uint8_t>> bytes) {
    const std::string name = key_file_name(entry);
    // No value and an empty value differ: the first deletes the file, the second writes an empty
    // one that read_protected returns as present with no bytes.
    if (!bytes) {
        auto dir_fd = open_dir(dir);
        if (!dir_fd) return rt::err(std::move(dir_fd).error());
        if (!*dir_fd) return {};  // no folder, so no entry either
        return delete_file((*dir_fd)->get(), dir, name);
    }
    auto dir_fd = open_existing_dir(dir);
    if (!dir_fd) return rt::err(std::move(dir_fd).error());
    return replace_file(dir_fd->get(), dir, name, *bytes);
}

StoreResult<std::optional<SecretBytes>> read_protected(const std::filesystem::path& dir,
                                                       std::string_view entry) {
    const std::string name = key_file_name(entry);
    auto dir_fd = open_dir(dir);
    if (!dir_fd) return rt::err(std::move(dir_fd).error());
    if (!*dir_fd) return std::optional<SecretBytes>{};

    // O_NONBLOCK: a FIFO put in place of the file must not hang the reader.
    UniqueFd fd(
        ::openat((*dir_fd)->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) return std::optional<SecretBytes>{};
        return rt::err(os_error(dir, name, error));
    }
    const std::filesystem::path path = dir / name;
    // Also turns away what O_NONBLOCK let through, such as a FIFO, before anything is read.
    if (auto owned = check_owned(fd.get(), path, false, kFileMode); !owned)
        return rt::err(std::move(owned).error());

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return rt::err(os_error(path, errno));
    SecretBytes bytes;
    // The size is only a hint to spare reallocations while the secret is collected; the loop reads
    // to the end of the file even if it has grown.
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before the wipe so that the error reported is the one from read.
            const int error = errno;
            sodium_memzero(chunk, sizeof chunk);
            return rt::err(os_error(path, error));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // The stack buffer held secret bytes, so it is cleared here as on the error path.
    sodium_memzero(chunk, sizeof chunk);
    return std::optional<SecretBytes>(std::move(bytes));
}

}  // namespace kestavon::identity

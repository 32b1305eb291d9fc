/*
 * Puts new content in place in a fixed order: fill and flush the temporary file, pass the gate,
 * rename, flush the folder. Error texts are built from errno, so each must be made before another
 * system call can change it.
 */
#include "shell/file_replace.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace kestavon::desktop {
namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before anything was written: the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // write may take fewer bytes than asked; with 10 given and 4 taken, the next round writes
        // the other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string failure(const std::filesystem::path& p) { return fmt::format("{}: {}", p.string(), errno_text(errno)); }

}  // namespace

std::string errno_text(int error) { return std::generic_category().message(error); }

rt::Result<void, std::string> replace_file(const std::filesystem::path& target,
                                           const std::filesystem::path& tmp, std::string_view bytes,
                                           mode_t mode, CommitGate* gate) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return rt::err(failure(tmp));
    // The mode of an existing temporary file is not changed by open().
    const bool written = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    // The chain above stops at its first failing call, so errno still belongs to that call; close
    // could overwrite it, hence the text is made first.
    if (!written) {
        auto e = failure(tmp);
        ::close(fd);
        return rt::err(std::move(e));
    }
    if (::close(fd) != 0) return rt::err(failure(tmp));
    if (gate && !gate->enter()) {
        ::unlink(tmp.c_str());
        return rt::err(std::string("abgebrochen"));
    }
    // After this succeeds the target holds the new content, even if a later step returns an error.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return rt::err(failure(target));
    // A bare file name has an empty parent path, which open would refuse; "." names the same
    // folder.
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return rt::err(failure(folder));
    const bool synced = ::fsync(dir) == 0;
    auto e = synced ? std::string() : failure(folder);
    ::close(dir);
    if (!synced) return rt::err(std::move(e));
    return {};
}

std::filesystem::path unique_sibling(const std::filesystem::path& target) {
    auto p = target;
    p += fmt::format(".{:08x}.tmp", randombytes_random());
    return p;
}

}  // namespace kestavon::desktop

/*
 * Copies a folder tree so that the copies are open to their owner only, and tells how two folders
 * lie to each other. copy_dir_recursive creates the missing parents; copy_below then makes each
 * folder, copies its files and calls itself for subfolders. The first error ends the whole copy
 * and travels up as a text with the path; what was copied by then stays. Files of the same name in
 * the target are overwritten, others are left alone. folder_relation stands apart: the copy does
 * not call it, so comparing the two folders beforehand is up to the caller.
 */
#include "shell/copy_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "runtime/logging.h"
#include "shell/file_replace.h"

namespace kestavon::desktop {
namespace {

std::string failure(const std::filesystem::path& p, int error) {
    return fmt::format("{}: {}", p.string(), errno_text(error));
}

rt::Result<void, std::string> make_private_dir(const std::filesystem::path& dir) {
    // An existing folder is accepted, so a copy can be repeated into the same target.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::err(failure(dir, errno));
    struct stat st{};
    // lstat does not follow links: a link to a folder found here is refused as not being a folder.
    if (::lstat(dir.c_str(), &st) != 0) return rt::err(failure(dir, errno));
    if (!S_ISDIR(st.st_mode)) return rt::err(failure(dir, ENOTDIR));
    // mkdir has no effect on the mode of a folder that already existed, so the mode is set
    // explicitly.
    if (::chmod(dir.c_str(), 0700) != 0) return rt::err(failure(dir, errno));
    return {};
}

rt::Result<void, std::string> copy_private_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // O_NOFOLLOW fails on a link, even if one took the file's place after copy_below looked at it.
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return rt::err(failure(from, errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(in);
        return rt::err(failure(to, e));
    }
    std::string error;
    // The mode given to open applies only to a newly created file. An existing one is narrowed
    // here, before any data goes into it.
    if (::fchmod(out, 0600) != 0) error = failure(to, errno);
    char buf[65536];
    while (error.empty()) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = failure(from, errno);
            break;
        }
        if (n == 0) break;
        // write may take less than it is given: if 60 of 100 bytes are written, the next round
        // passes the remaining 40 from buf + 60. An interrupted call repeats with `done`
        // unchanged.
        for (ssize_t done = 0; done < n && error.empty();) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = failure(to, errno);
            } else {
                done += w;
            }
        }
    }
    // Success is reported only once the file's data has been flushed to the device.
    if (error.empty() && ::fsync(out) != 0) error = failure(to, errno);
    ::close(in);
    // close can still report a failed write; an earlier error takes precedence, being closer to
    // the cause.
    if (::close(out) != 0 && error.empty()) error = failure(to, errno);
    if (!error.empty()) return rt::err(std::move(error));
    return {};
}

rt::Result<void, std::string> copy_below(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (auto made = make_private_dir(target); !made) return made;
    std::error_code ec;
    std::filesystem::directory_iterator it(source, ec);
    if (ec) return rt::err(fmt::format("{}: {}", source.string(), ec.message()));
    // A failed increment turns the iterator into the end iterator, so the loop may simply finish;
    // `ec` is therefore checked again after it.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const auto& entry = *it;
        // The status of the entry itself, not of a link's target. Links thus reach the last
        // branch, and the walk can neither leave the tree nor run in circles through them.
        const auto status = entry.symlink_status(ec);
        if (ec) return rt::err(fmt::format("{}: {}", entry.path().string(), ec.message()));
        const auto destination = target / entry.path().filename();
        if (std::filesystem::is_directory(status)) {
            if (auto r = copy_below(entry.path(), destination); !r) return r;
        } else if (std::filesystem::is_regular_file(status)) {
            if (auto r = copy_private_file(entry.path(), destination); !r) return r;
        } else {
            // Links, sockets, pipes and the like are left out with a warning; the copy still
            // counts as successful.
            rt::logger("kestavon_desktop_lib::install")
                ->warn("Daten übernehmen: übersprungen, keine Datei und kein Ordner path=\"{}\"",
                       entry.path().string());
        }
    }
    if (ec) return rt::err(fmt::format("{}: {}", source.string(), ec.message()));
    return {};
}

}  // namespace

rt::Result<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                 const std::filesystem::path& target) {
    std::error_code ec;
    // Parents created here get the default mode; only the target and what lies below it are made
    // private.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return rt::err(fmt::format("{}: {}", target.parent_path().string(), ec.message()));
    return copy_below(source, target);
}

FolderRelation folder_relation(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    // Links are resolved in the part that exists and the rest is only normalised, so a folder not
    // yet created can be compared. On an error the purely textual form has to do.
    auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec) ca = a.lexically_normal();
    auto cb = std::filesystem::weakly_canonical(b, ec);
    if (ec) cb = b.lexically_normal();
    // weakly_canonical keeps a trailing separator as an empty last element.
    if (!ca.has_filename()) ca = ca.parent_path();
    if (!cb.has_filename()) cb = cb.parent_path();
    if (ca == cb) return FolderRelation::Same;
    const auto inside = [](const std::filesystem::path& inner, const std::filesystem::path& outer) {
        auto i = inner.begin();
        // Compared element by element, not as text: "/data/app2" is not inside "/data/app", though
        // the string begins the same. An inner path that runs out first is not inside either.
        for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
            if (i == inner.end() || *i != *o) return false;
        }
        return true;
    };
    // Tried both ways round, as either folder may be the outer one. Equal paths would pass too,
    // which is why they are sorted out above.
    if (inside(ca, cb) || inside(cb, ca)) return FolderRelation::Nested;
    return FolderRelation::Separate;
}

}  // namespace kestavon::desktop

#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "shell/file_replace.h"

namespace kestavon::desktop {
namespace {

constexpr const char* kFolder = "instance";
constexpr const char* kLockFile = "lock";
constexpr const char* kSocketFile = "socket";
constexpr std::string_view kAnswer = "ok\n";

InstanceLockError unusable(std::string text) {
    return {InstanceLockError::Kind::Unusable, std::move(text)};
}

// The failure of the last system call on `path`.
InstanceLockError system_failure(const std::filesystem::path& path) {
    const int error = errno;
    return unusable(fmt::format("{}: {}", path.string(), errno_text(error)));
}

// The folder "instance" of the data directory, opened. Anything but a folder
// of the user's (a link, a file, another user's folder) is refused. The
// holder (`create`) makes it when missing, for the user alone, and closes
// one others may enter to them; a second start only asks through it.
rt::Result<rt::UniqueFd, InstanceLockError> open_folder(const std::filesystem::path& data_dir, bool create) {
    const std::filesystem::path path = data_dir / kFolder;
    if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return rt::err(system_failure(path));
    rt::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return rt::err(system_failure(path));
    struct stat st = {};
    if (::fstat(dir.get(), &st) != 0) return rt::err(system_failure(path));
    if (st.st_uid != ::geteuid())
        return rt::err(unusable(fmt::format("{}: gehört einem anderen Benutzer", path.string())));
    if (create && (st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return rt::err(system_failure(path));
    return dir;
}

// The address of the socket inside the opened folder. Through the folder's
// descriptor it is short whatever the data directory's path, and it names
// the folder that was checked, not whatever stands at the path later.
std::optional<sockaddr_un> socket_address(int dir_fd, const std::filesystem::path& folder) {
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketFile);
    if (::access(fmt::format("/proc/self/fd/{}", dir_fd).c_str(), F_OK) != 0)
        path = (folder / kSocketFile).string();  // no /proc: the plain path, where it fits
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

bool peer_is_this_user(int fd) {
    ucred cred = {};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
           cred.uid == ::geteuid();
}

// The listening socket, or why there is none.
rt::Result<rt::UniqueFd, std::string> listen_for_requests(int dir_fd, const std::filesystem::path& folder) {
    const auto addr = socket_address(dir_fd, folder);
    if (!addr) return rt::err(std::string("Pfad des Sockets zu lang"));
    // Whatever stands there is a leftover: only the lock's holder uses it.
    if (::unlinkat(dir_fd, kSocketFile, 0) != 0 && errno != ENOENT) return rt::err(errno_text(errno));
    rt::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return rt::err(errno_text(errno));
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return rt::err(errno_text(errno));
    if (::listen(s.get(), 8) != 0) return rt::err(errno_text(errno));
    return s;
}

void note_holder(int lock_fd) {
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(lock_fd, 0) != 0) return;
    [[maybe_unused]] auto n = ::pwrite(lock_fd, pid.data(), pid.size(), 0);
}

}  // namespace

rt::Result<InstanceLock, InstanceLockError> take_instance_lock(const std::filesystem::path& data_dir) {
    auto dir = open_folder(data_dir, true);
    if (!dir) return rt::err(std::move(dir).error());
    const std::filesystem::path folder = data_dir / kFolder;
    rt::UniqueFd lock(::openat(dir->get(), kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock.valid()) return rt::err(system_failure(folder / kLockFile));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return rt::err(InstanceLockError{InstanceLockError::Kind::Held, {}});
        return rt::err(system_failure(folder / kLockFile));
    }
    note_holder(lock.get());
    InstanceLock held;
    held.lock_ = std::move(lock);
    if (auto s = listen_for_requests(dir->get(), folder)) {
        held.socket_ = std::move(s).value();
    } else {
        held.socket_problem_ = std::move(s).error();
    }
    return held;
}

rt::Result<InstanceLock, InstanceLockError> take_instance_lock_waiting(const std::filesystem::path& data_dir,
                                                                       std::chrono::milliseconds limit,
                                                                       std::chrono::milliseconds poll,
                                                                       const rt::Clock& clock,
                                                                       const InstanceSleep& sleep) {
    const auto end = clock.now() + limit;
    for (;;) {
        auto taken = take_instance_lock(data_dir);
        if (taken || taken.error().kind != InstanceLockError::Kind::Held || clock.now() >= end) return taken;
        sleep(poll);
    }
}

int accept_show_requests(int request_socket, int most) {
    int taken = 0;
    for (int i = 0; i < most; ++i) {
        rt::UniqueFd c(::accept4(request_socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!c.valid()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;  // none waiting (EAGAIN), or the socket is unusable
        }
        if (!peer_is_this_user(c.get())) continue;
        [[maybe_unused]] auto n =
            ::send(c.get(), kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ++taken;
    }
    return taken;
}

ShowAnswer ask_running_instance_to_show(const std::filesystem::path& data_dir,
                                        std::chrono::milliseconds limit) {
    auto dir = open_folder(data_dir, false);
    if (!dir) return ShowAnswer::NoAnswer;
    const auto addr = socket_address(dir->get(), data_dir / kFolder);
    if (!addr) return ShowAnswer::NoAnswer;
    rt::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s.valid()) return ShowAnswer::NoAnswer;
    // A unix socket connects at once or not at all (nobody listens, or the
    // holder's queue is full).
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
        return ShowAnswer::NoAnswer;
    if (!peer_is_this_user(s.get())) return ShowAnswer::NoAnswer;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (got.size() < kAnswer.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ShowAnswer::NoAnswer;
        pollfd p = {s.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ShowAnswer::NoAnswer;
        char buf[8];
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return ShowAnswer::NoAnswer;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.starts_with(kAnswer) ? ShowAnswer::Taken : ShowAnswer::NoAnswer;
}

}  // namespace kestavon::desktop

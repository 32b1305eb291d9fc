#include "shell/qt/storage_close.h"

#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "runtime/unique_fd.h"

namespace kestavon::desktop::qt {
namespace {

// Whether a descriptor of this process refers to the file.
bool open_here(const struct stat& file) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return true;
    }
    return false;
}

}  // namespace

StorageClose wait_for_storage_close(const std::filesystem::path& lock_file, std::chrono::milliseconds limit) {
    rt::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.get() < 0) return StorageClose::Unwatched;
    // Watched before the first look, so a close between the two still wakes the loop.
    if (::inotify_add_watch(watch.get(), lock_file.c_str(), IN_CLOSE_WRITE | IN_DELETE_SELF) < 0)
        return errno == ENOENT ? StorageClose::Closed : StorageClose::Unwatched;
    struct stat file {};
    if (::stat(lock_file.c_str(), &file) != 0 || !open_here(file)) return StorageClose::Closed;

    QEventLoop loop;
    StorageClose result = StorageClose::TimedOut;
    QSocketNotifier notifier(watch.get(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        alignas(inotify_event) char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
        if (open_here(file)) return;
        result = StorageClose::Closed;
        loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return result;
}

}  // namespace kestavon::desktop::qt

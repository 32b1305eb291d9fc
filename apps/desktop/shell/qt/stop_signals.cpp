#include "shell/qt/stop_signals.h"

#include <QtCore/QObject>
#include <QtCore/QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestavon::desktop::qt {
namespace {

// The write end for the handler: a signal handler may only write to a file
// descriptor, so the signal reaches the event loop through a socket pair.
int g_signal_fd = -1;

void on_signal(int sig) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(g_signal_fd, &byte, 1);
    errno = saved;
}

}  // namespace

void handle_stop_signals(QObject* parent, std::function<void(int)> on_stop) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return;
    g_signal_fd = fds[1];
    auto* notifier = new QSocketNotifier(fds[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fd = fds[0], on_stop = std::move(on_stop)] {
        unsigned char byte = 0;
        while (::read(fd, &byte, 1) == 1) on_stop(byte);
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace kestavon::desktop::qt

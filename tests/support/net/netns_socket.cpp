/*
 * Makes a UDP socket in a named network namespace by moving the calling thread there, opening and
 * binding, and moving it back before any error is reported.
 */
#include "support/net/netns_socket.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runtime/unique_fd.h"

namespace kestavon::testsupport {
namespace {

void enter(int fd, const std::string& what) {
    if (setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + what + ": " + std::strerror(errno));
}

}  // namespace

asio::ip::udp::socket udp_socket_in(const std::string& netns, const asio::any_io_executor& ex,
                                    const asio::ip::udp::endpoint& bind_to) {
    // The thread's own entry is opened, since setns moves just the calling thread; the descriptor
    // is the way back and must be held before leaving.
    const rt::UniqueFd home{open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)};
    const rt::UniqueFd target{open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC)};
    if (!home.valid() || !target.valid())
        throw std::runtime_error("Namensraum " + netns + ": " + std::strerror(errno));
    enter(target.get(), netns);
    std::string failure;
    asio::ip::udp::socket socket(ex);
    // An exception is kept as text so that the thread returns home before it is thrown on.
    try {
        socket.open(bind_to.protocol());
        socket.bind(bind_to);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    enter(home.get(), "zurück");
    if (!failure.empty()) throw std::runtime_error("Socket in " + netns + ": " + failure);
    return socket;
}

}  // namespace kestavon::testsupport

/*
 * Forwards TCP connections from a local loopback port to the same port inside another network
 * namespace. One thread accepts clients, makes a socket inside the namespace for each and connects
 * it; a detached thread per connection then copies bytes both ways. The threads share a stop flag
 * and a count of running relays, which the destructor uses to wait until none of them still refers
 * to the object.
 */
#include "support/net/netns_tcp_forward.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kestavon::testsupport {
namespace {

// Serves both for listening and for connecting: which loopback is meant depends on the namespace
// the socket was made in.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// Copies what one side sends to the other until either closes or the
// forward stops; both sockets are closed at the end.
void relay(int a, int b, const std::atomic<bool>& stop, std::atomic<int>& running) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    bool open = true;
    while (open && !stop) {
        // The timeout of 100 ms bounds how long an idle relay takes to notice the stop flag.
        if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && open; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                open = false;
                break;
            }
            // A write may take only part of the data: of 1000 bytes it may accept 600, and the
            // next round sends the other 400.
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t w = write(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent));
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += w;
            }
        }
    }
    close(a);
    close(b);
    // Must stay last: once the count reaches zero the destructor may finish, and both references
    // dangle.
    --running;
}

}  // namespace

int tcp_socket_in(const std::string& netns) {
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int saved = errno;
        // Without the way back this thread would stay in the namespace.
        if (setns(home, CLONE_NEWNET) != 0) std::abort();
        // The way back may overwrite errno, as may the closes below, so the value from socket() is
        // carried past them for the caller.
        errno = saved;
    }
    const int saved = errno;
    if (home >= 0) close(home);
    if (target >= 0) close(target);
    errno = saved;
    return s;
}

std::unique_ptr<NetnsTcpForward> NetnsTcpForward::start(const std::string& netns, int port, std::string& why_not) {
    auto f = std::unique_ptr<NetnsTcpForward>(new NetnsTcpForward);
    f->netns_ = netns;
    f->port_ = port;
    f->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    setsockopt(f->listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in here = loopback(port);
    if (f->listener_ < 0 || bind(f->listener_, reinterpret_cast<const sockaddr*>(&here), sizeof here) != 0 ||
        listen(f->listener_, 16) != 0) {
        why_not = "Port " + std::to_string(port) + ": " + std::strerror(errno);
        return nullptr;
    }
    // Started last, when every field the thread reads is set; the raw pointer stays valid because
    // the destructor joins the thread.
    f->acceptor_ = std::thread([raw = f.get()] { raw->accept_loop(); });
    return f;
}

void NetnsTcpForward::accept_loop() {
    pollfd listening{listener_, POLLIN, 0};
    while (!stop_) {
        if (poll(&listening, 1, 100) <= 0 || !(listening.revents & POLLIN)) continue;
        const int outside = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (outside < 0) continue;
        const int inside = tcp_socket_in(netns_);
        // The connect runs after the thread has returned home, yet reaches the inner loopback, as
        // a socket stays in the namespace it was made in.
        const sockaddr_in there = loopback(port_);
        if (inside < 0 || connect(inside, reinterpret_cast<const sockaddr*>(&there), sizeof there) != 0) {
            // Refused inside: the client sees its connection closed, as it
            // would have seen a refusal.
            if (inside >= 0) close(inside);
            close(outside);
            continue;
        }
        // Counted before the thread starts, so the destructor cannot see zero while a relay is
        // about to run.
        ++relays_;
        std::thread(relay, outside, inside, std::cref(stop_), std::ref(relays_)).detach();
    }
}

NetnsTcpForward::~NetnsTcpForward() {
    stop_ = true;
    // The acceptor is joined first: after that no new relay can appear and the count can only
    // fall.
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
    // The relays see the flag within one poll interval.
    while (relays_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace kestavon::testsupport

#pragma once
// One UDP port on every loopback address at once (127.0.0.0/8 is all local):
// it records to which address each datagram arriving at that port was sent.
// An offer that lists 127.a.b.c at this port then shows which of its
// addresses a device really dialled. It never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestavon::testsupport {

class DialTargets {
public:
    DialTargets() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
            throw std::runtime_error("dial targets: bind");
        socklen_t len = sizeof(sa);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~DialTargets() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    DialTargets(const DialTargets&) = delete;
    DialTargets& operator=(const DialTargets&) = delete;

    std::uint16_t port() const { return port_; }
    // "127.a.b.c:port", the text an offer carries for that address.
    std::string text(const std::string& address) const { return address + ":" + std::to_string(port_); }
    // The addresses datagrams were sent to so far.
    std::set<std::string> targets() const {
        std::lock_guard lock(mu_);
        return targets_;
    }

private:
    void loop() {
        std::uint8_t buf[2048];
        std::uint8_t control[256];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            iovec iov{buf, sizeof(buf)};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            if (::recvmsg(fd_, &msg, MSG_DONTWAIT) < 0) continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
                std::lock_guard lock(mu_);
                targets_.insert(text);
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::set<std::string> targets_;
    std::thread thread_;
};

}  // namespace kestavon::testsupport

/*
 * Relays UDP datagrams between a dialler and a target on a thread of its own, using one socket for
 * each side. The loop polls both sockets and puts each datagram through the filter, then the
 * blackhole switch and loss roll, before sending it out of the other socket. The filter and target
 * are shared with the test's threads under a mutex; the switches and counters are atomics.
 */
#include "support/net/udp_proxy.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kestavon::testsupport {

namespace {

int bound_socket(asio::ip::udp::endpoint& addr, const std::string& address = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(asio::ip::make_address_v4(address).to_uint());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        throw std::runtime_error("proxy bind");
    // The port was left at zero, so the system picked a free one; this reads back which.
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = {asio::ip::make_address(address), ntohs(sa.sin_port)};
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

}  // namespace

// Setting the lowest seed bit keeps the generator's state from being zero, where xorshift would
// stay for good. Seeds 2 and 3 therefore give the same sequence.
UdpProxy::UdpProxy(asio::ip::udp::endpoint target, double loss, std::uint32_t seed,
                   const std::string& back_address)
    : target_(target), loss_(loss), rng_(seed | 1) {
    front_ = bound_socket(front_addr_);
    asio::ip::udp::endpoint unused;
    back_ = bound_socket(unused, back_address);
    thread_ = std::thread([this] { loop(); });
}

UdpProxy::~UdpProxy() {
    // The loop sees the flag after at most one 20 ms poll once idle. The join must come before the
    // sockets are closed, since the loop still uses them.
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
}

void UdpProxy::set_filter(Filter filter) {
    std::lock_guard lock(mu_);
    filter_ = std::move(filter);
}

void UdpProxy::retarget(asio::ip::udp::endpoint target) {
    std::lock_guard lock(mu_);
    target_ = target;
}

void UdpProxy::loop() {
    // The last sender heard on the front socket, to whom replies go. Until one has been heard the
    // length is zero and nothing can be sent back.
    sockaddr_storage client{};
    socklen_t client_len = 0;
    std::uint8_t buf[65536];
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    while (!stop_) {
        if (::poll(fds, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof(from);
            const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n <= 0) continue;
            if (i == 0) {
                client = from;
                client_len = from_len;
            }
            // Copied so that it runs without the lock; a filter that calls retarget() would
            // otherwise deadlock.
            Filter filter;
            {
                std::lock_guard lock(mu_);
                filter = filter_;
            }
            if (filter && !filter(i == 0, {buf, static_cast<std::size_t>(n)})) {
                ++dropped_;
                continue;
            }
            // The roll is made even while the blackhole is on, so switching it doesn't shift the
            // sequence; datagrams the filter drops use no roll. The result runs from 0 to
            // 0.999999, so a loss of 1 drops everything and 0 nothing.
            rng_ ^= rng_ << 13;
            rng_ ^= rng_ >> 17;
            rng_ ^= rng_ << 5;
            const double roll = static_cast<double>(rng_ % 1'000'000) / 1'000'000.0;
            if (blackhole_ || roll < loss_) {
                ++dropped_;
                if (i == 0) ++dropped_towards_target_;
                continue;
            }
            if (i == 0) {
                // Read after the filter has run, so a retarget() made by the filter already
                // applies to the datagram it was looking at.
                asio::ip::udp::endpoint to;
                {
                    std::lock_guard lock(mu_);
                    to = target_;
                }
                ::sendto(back_, buf, static_cast<std::size_t>(n), 0, to.data(), static_cast<socklen_t>(to.size()));
            } else if (client_len > 0) {
                ::sendto(front_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                         client_len);
            }
            ++forwarded_;
        }
    }
}

}  // namespace kestavon::testsupport

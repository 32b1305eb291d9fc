#include "net/quic/driver/udp_port.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <asio/bind_executor.hpp>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kestavon::net::quic {
namespace {

// Larger socket buffers, so bursts at full rate are not dropped by the kernel.
void enlarge_socket_buffers(int fd) {
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

// Only a kernel or device that cannot segment fails a segmented send like
// this; anything else (a full buffer, an unreachable address, a firewall)
// concerns that message alone.
bool segmentation_refused(int err) {
    return err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT;
}

constexpr std::size_t kMaxGsoBytes = 65'000;

}  // namespace

rt::Result<std::unique_ptr<UdpPort>, NetError> UdpPort::open(asio::ip::udp::socket socket) {
    std::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        std::error_code ignored;
        socket.close(ignored);
        return rt::err(NetError::socket(ec));
    }
    enlarge_socket_buffers(socket.native_handle());
    const Address at = Address::from(local.data(), static_cast<socklen_t>(local.size()));
    return std::unique_ptr<UdpPort>(new UdpPort(std::move(socket), at));
}

UdpPort::UdpPort(asio::ip::udp::socket socket, Address local)
    : socket_(std::move(socket)), local_(local), rx_(kSlots * kSlotSize), rx_from_(kSlots) {}

UdpPort::~UdpPort() {
    close();
}

void UdpPort::close() {
    std::error_code ignored;
    socket_.close(ignored);
}

bool UdpPort::receive(std::vector<ReceivedDatagram>& out) {
    out.clear();
    if (!socket_.is_open()) return false;
    mmsghdr msgs[kSlots];
    iovec iovs[kSlots];
    std::memset(msgs, 0, sizeof(msgs));
    for (std::size_t i = 0; i < kSlots; ++i) {
        iovs[i] = {rx_.data() + i * kSlotSize, kSlotSize};
        msgs[i].msg_hdr.msg_name = &rx_from_[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(socket_.native_handle(), msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
        // A datagram larger than a slot is no packet of ours.
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        out.push_back(
            {{rx_.data() + static_cast<std::size_t>(i) * kSlotSize, msgs[i].msg_len},
             Address::from(reinterpret_cast<const sockaddr*>(&rx_from_[i]), msgs[i].msg_hdr.msg_namelen)});
    }
    return static_cast<std::size_t>(n) == kSlots;
}

void UdpPort::wait_readable(asio::any_io_executor ex, std::function<void(std::error_code)> ready) {
    socket_.async_wait(
        asio::ip::udp::socket::wait_read,
        asio::bind_executor(ex, [ready = std::move(ready)](std::error_code ec) { ready(ec); }));
}

std::size_t UdpPort::add_run(const Outbox& out, std::size_t first) {
    const auto all = out.datagrams();
    const auto& head = all[first];
    std::size_t last = first + 1;
    std::size_t bytes = head.size;
    if (gso_) {
        // Equal sizes to one address, contiguous in the outbox; a shorter
        // one may only end the run.
        while (last < all.size() && last - first < kMaxSegments && all[last].to == head.to &&
               all[last].size <= head.size && bytes + all[last].size <= kMaxGsoBytes) {
            bytes += all[last].size;
            ++last;
            if (all[last - 1].size < head.size) break;
        }
    }
    const std::size_t i = tx_.size();
    tx_.emplace_back();
    tx_iov_.push_back({const_cast<std::uint8_t*>(out.bytes(head).data()), bytes});
    tx_control_.emplace_back();
    tx_count_.push_back(last - first);
    tx_first_.push_back(first);
    tx_segment_.push_back(head.size);
    msghdr& m = tx_[i].msg_hdr;
    std::memset(&tx_[i], 0, sizeof(tx_[i]));
    const Address& to = out.destination(head);
    m.msg_name = const_cast<sockaddr*>(to.sa());
    m.msg_namelen = to.size();
    m.msg_iovlen = 1;
    if (last - first > 1) {
        m.msg_controllen = tx_control_[i].size();
        std::memset(tx_control_[i].data(), 0, tx_control_[i].size());
    }
    return last - first;
}

std::size_t UdpPort::flush_messages() {
    // The vectors grew while the messages were added: point at them now.
    for (std::size_t i = 0; i < tx_.size(); ++i) {
        msghdr& m = tx_[i].msg_hdr;
        m.msg_iov = &tx_iov_[i];
        if (m.msg_controllen == 0) continue;
        m.msg_control = tx_control_[i].data();
        cmsghdr* cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t seg = static_cast<std::uint16_t>(tx_segment_[i]);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    }
    std::size_t resend_from = SIZE_MAX;
    std::size_t at = 0;
    while (at < tx_.size()) {
        const int n =
            ::sendmmsg(socket_.native_handle(), tx_.data() + at,
                       static_cast<unsigned>(std::min(tx_.size() - at, kMaxMessages)), MSG_DONTWAIT);
        if (n > 0) {
            for (int k = 0; k < n; ++k) sent_ += tx_count_[at + static_cast<std::size_t>(k)];
            at += static_cast<std::size_t>(n);
            continue;
        }
        const int err = errno;
        if (tx_count_[at] > 1 && segmentation_refused(err)) {
            // Not offered here: this message and the rest go again, one
            // datagram per message.
            gso_ = false;
            resend_from = tx_first_[at];
            break;
        }
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
            // The socket buffer is full: what is left waits for loss recovery.
            for (std::size_t k = at; k < tx_.size(); ++k) dropped_ += tx_count_[k];
            break;
        }
        dropped_ += tx_count_[at];
        ++at;  // this message alone: an unreachable address, a firewall
    }
    tx_.clear();
    tx_iov_.clear();
    tx_control_.clear();
    tx_count_.clear();
    tx_first_.clear();
    tx_segment_.clear();
    return resend_from;
}

void UdpPort::send(const Outbox& out) {
    if (!socket_.is_open() || out.empty()) return;
    std::size_t first = 0;
    while (first < out.datagrams().size()) {
        while (first < out.datagrams().size()) first += add_run(out, first);
        first = flush_messages();
    }
}

}  // namespace kestavon::net::quic

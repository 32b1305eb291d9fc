/*
 * Packs outgoing datagrams back to back in one buffer and passes each run with the same
 * destination and size to the kernel in a single call, or one by one where segmentation is not
 * available. A caller writes into the slot, commits the length, and flushes at the end, because a
 * batch of equal-sized datagrams otherwise stays in the buffer. Reading fills a fixed set of slots
 * per call and hands out views into them. Nothing here waits: a datagram the socket will not take
 * is counted as dropped.
 */
#include "net/quic/detail/udp_batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace kestavon::net::quic {

UdpSender::UdpSender(int fd) : fd_(fd), buf_(kMaxSegments * 1500) {}

// Reserves nothing: until a commit moves used_, another call returns the same place. Flushing
// comes first because it resets used_ to 0, which moves the slot to the front of the buffer.
std::uint8_t* UdpSender::slot(std::size_t max) {
    if (used_ + max > buf_.size()) flush();
    return buf_.data() + used_;
}

bool UdpSender::same_destination(const sockaddr* to, socklen_t tolen) const {
    return tolen == tolen_ && std::memcmp(&to_, to, tolen) == 0;
}

void UdpSender::commit(std::size_t n, const sockaddr* to, socklen_t tolen) {
    if (n == 0) return;
    // The kernel cuts a batch at every seg_ bytes, so a longer datagram would be split in two.
    if (count_ > 0 && (!same_destination(to, tolen) || n > seg_)) {
        // The new datagram cannot join the batch: send the batch without it.
        const std::size_t start = used_;
        send_range(buf_.data(), used_, seg_, count_);
        // The caller already wrote the new datagram behind the batch; it moves to the front to
        // open the next one. The ranges may overlap, hence memmove.
        std::memmove(buf_.data(), buf_.data() + start, n);
        used_ = count_ = 0;
    }
    if (count_ == 0) {
        std::memcpy(&to_, to, tolen);
        tolen_ = tolen;
        seg_ = n;
    }
    used_ += n;
    ++count_;
    // A shorter datagram may only end a segmented batch.
    if (n < seg_ || count_ == kMaxSegments || !gso_) flush();
}

void UdpSender::flush() {
    if (count_ == 0) return;
    send_range(buf_.data(), used_, seg_, count_);
    used_ = count_ = 0;
}

void UdpSender::send_one(const std::uint8_t* data, std::size_t n, const sockaddr* to, socklen_t tolen) {
    flush();
    if (::sendto(fd_, data, n, MSG_DONTWAIT, to, tolen) < 0) {
        ++dropped_;
    } else {
        ++sent_;
    }
}

void UdpSender::send_range(const std::uint8_t* data, std::size_t total, std::size_t seg, std::size_t count) {
    if (count > 1 && gso_) {
        iovec iov{const_cast<std::uint8_t*>(data), total};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msghdr msg{};
        msg.msg_name = &to_;
        msg.msg_namelen = tolen_;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const std::uint16_t seg16 = static_cast<std::uint16_t>(seg);
        // The control data carries the segment size as 16 bits; the kernel cuts the payload by it.
        std::memcpy(CMSG_DATA(cm), &seg16, sizeof(seg16));
        if (::sendmsg(fd_, &msg, MSG_DONTWAIT) >= 0) {
            sent_ += count;
            return;
        }
        // Only a kernel or device that cannot segment ends GSO for the
        // socket; anything else (a full buffer, an unreachable address, a
        // firewall) concerns this batch alone, which QUIC's loss recovery
        // resends.
        if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOPROTOOPT) {
            dropped_ += count;
            return;
        }
        gso_ = false;  // not offered here: fall back to one datagram per call
    }
    // The last piece may be short: sizes 1200, 1200 and 700 give total 3100, sent from offsets 0,
    // 1200 and 2400, the last with 700 bytes.
    for (std::size_t off = 0; off < total; off += seg) {
        const std::size_t n = std::min(seg, total - off);
        if (::sendto(fd_, data + off, n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to_), tolen_) < 0) {
            ++dropped_;
        } else {
            ++sent_;
        }
    }
}

UdpReceiver::UdpReceiver(int fd) : fd_(fd), buf_(kSlots * kSlotSize), addrs_(kSlots) {}

std::size_t UdpReceiver::receive(std::vector<Datagram>& out) {
    out.clear();
    mmsghdr msgs[kSlots];
    iovec iovs[kSlots];
    std::memset(msgs, 0, sizeof(msgs));
    for (std::size_t i = 0; i < kSlots; ++i) {
        iovs[i] = {buf_.data() + i * kSlotSize, kSlotSize};
        msgs[i].msg_hdr.msg_name = &addrs_[i];
        // The kernel overwrites this with the real address length, so it is set again before every
        // call.
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd_, msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        out.push_back({buf_.data() + i * kSlotSize, msgs[i].msg_len,
                       reinterpret_cast<const sockaddr*>(&addrs_[i]), msgs[i].msg_hdr.msg_namelen});
    }
    // Counts truncated datagrams too, so it can exceed out.size(), and a batch of only oversized
    // ones does not look like an empty queue.
    return static_cast<std::size_t>(n);
}

// Best effort: the system's limits may cap the size, and a refusal leaves the socket usable with
// its old buffers.
void enlarge_socket_buffers(int fd) {
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

}  // namespace kestavon::net::quic

#pragma once
// Datagram I/O on the endpoint's non-blocking UDP socket in batches: sends
// coalesced with UDP generic segmentation offload where the kernel offers it
// (one system call for up to ~64 KB of equal-sized datagrams), receives with
// recvmmsg. Used with the endpoint mutex held.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestavon::net::quic {

class UdpSender {
public:
    explicit UdpSender(int fd);

    // Room for one datagram of up to `max` bytes; valid until commit or flush.
    std::uint8_t* slot(std::size_t max);
    // The datagram in the slot is `n` bytes for `to`.
    void commit(std::size_t n, const sockaddr* to, socklen_t tolen);
    // Sends everything collected.
    void flush();
    // One datagram, outside any batch.
    void send_one(const std::uint8_t* data, std::size_t n, const sockaddr* to, socklen_t tolen);

    std::uint64_t datagrams_sent() const { return sent_; }
    std::uint64_t datagrams_dropped() const { return dropped_; }

private:
    void send_range(const std::uint8_t* data, std::size_t total, std::size_t seg, std::size_t count);
    bool same_destination(const sockaddr* to, socklen_t tolen) const;

    static constexpr std::size_t kMaxSegments = 44;  // 44 x 1452 stays under the 64 KB limit
    int fd_;
    bool gso_ = true;
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
    std::size_t seg_ = 0;
    std::size_t count_ = 0;
    sockaddr_storage to_{};
    socklen_t tolen_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
};

struct Datagram {
    const std::uint8_t* data;
    std::size_t len;
    const sockaddr* from;
    socklen_t fromlen;
};

class UdpReceiver {
public:
    explicit UdpReceiver(int fd);
    // Reads what is queued without blocking; 0 when nothing is. Datagrams that
    // did not fit a slot are dropped. Valid until the next call.
    std::size_t receive(std::vector<Datagram>& out);

private:
    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotSize = 2048;
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::vector<sockaddr_storage> addrs_;
};

// Larger socket buffers, so bursts at full rate are not dropped by the kernel.
void enlarge_socket_buffers(int fd);

}  // namespace kestavon::net::quic

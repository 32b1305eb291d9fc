#pragma once
// The datagram port of a real endpoint: its non-blocking UDP socket, read
// with recvmmsg in batches and written with sendmmsg, each run of equal-sized
// datagrams to one address as one segmented send where the kernel offers UDP
// generic segmentation offload.

#include <sys/socket.h>
#include <asio/ip/udp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/base/net_error.h"
#include "net/quic/driver/datagram_port.h"
#include "runtime/result.h"

namespace kestavon::net::quic {

class UdpPort final : public DatagramPort {
public:
    // Takes the bound socket over: non-blocking, larger buffers. Fails with
    // Socket when its local address cannot be read (the socket is closed
    // then).
    static rt::Result<std::unique_ptr<UdpPort>, NetError> open(asio::ip::udp::socket socket);
    ~UdpPort() override;

    Address local_address() const override { return local_; }
    bool receive(std::vector<ReceivedDatagram>& out) override;
    void wait_readable(asio::any_io_executor ex, std::function<void(std::error_code)> ready) override;
    void send(const Outbox& out) override;
    void close() override;

    std::uint64_t datagrams_sent() const { return sent_; }
    std::uint64_t datagrams_dropped() const { return dropped_; }

private:
    explicit UdpPort(asio::ip::udp::socket socket, Address local);
    // One message for the run of datagrams from `first` of one size (the
    // last may be shorter) to one address, segmented where the kernel can;
    // returns how many it covered.
    std::size_t add_run(const Outbox& out, std::size_t first);
    // Sends the messages; the first datagram to send again unsegmented when
    // the kernel refused segmentation, else SIZE_MAX.
    std::size_t flush_messages();

    static constexpr std::size_t kSlots = 32;
    static constexpr std::size_t kSlotSize = 2048;
    static constexpr std::size_t kMaxSegments = 44;  // 44 x 1452 stays under the 64 KB limit
    static constexpr std::size_t kMaxMessages = 32;

    asio::ip::udp::socket socket_;
    Address local_;
    bool gso_ = true;
    std::vector<std::uint8_t> rx_;
    std::vector<sockaddr_storage> rx_from_;
    // One sendmmsg call's messages, their vectors and control data.
    std::vector<mmsghdr> tx_;
    std::vector<iovec> tx_iov_;
    std::vector<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>> tx_control_;
    std::vector<std::size_t> tx_count_;    // datagrams per message
    std::vector<std::size_t> tx_first_;    // its first datagram's index in the outbox
    std::vector<std::size_t> tx_segment_;  // its segment size
    std::uint64_t sent_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace kestavon::net::quic

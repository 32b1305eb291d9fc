#pragma once
// Where an endpoint driver's datagrams come from and go to: the endpoint's
// UDP socket (UdpPort), or in tests a port of a simulated network on virtual
// time. The driver is its only user, on the driver's strand.

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include "net/quic/engine/address.h"
#include "net/quic/engine/outbox.h"

namespace kestavon::net::quic {

struct ReceivedDatagram {
    std::span<const std::uint8_t> bytes;
    Address from;
};

class DatagramPort {
public:
    virtual ~DatagramPort() = default;

    // The address datagrams leave from; its port is what peers see.
    virtual Address local_address() const = 0;
    // What has arrived, without waiting: at most one batch, into `out`
    // (emptied first). The bytes stay valid until the next call. True when
    // the batch was full, so that more may be waiting.
    virtual bool receive(std::vector<ReceivedDatagram>& out) = 0;
    // Calls `ready` on `ex` once receive() may find something, or with
    // operation_aborted once the port is closed. One wait at a time. A
    // `ready` destroyed without being called means its executor shut down.
    virtual void wait_readable(asio::any_io_executor ex, std::function<void(std::error_code)> ready) = 0;
    // Sends every datagram of the outbox, in order. What cannot go now is
    // dropped: QUIC's loss recovery sends it again.
    virtual void send(const Outbox& out) = 0;
    // Ends the port; a pending wait completes with operation_aborted.
    virtual void close() = 0;
};

}  // namespace kestavon::net::quic

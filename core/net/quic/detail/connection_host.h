#pragma once
// What a QUIC connection needs of the endpoint it lives in, all used with the
// endpoint's lock held: the socket to send on, the limits, the reset-token key
// and the routing of its connection IDs, and where it reports its progress.

#include <ngtcp2/ngtcp2.h>
#include <asio/any_io_executor.hpp>

#include <array>
#include <memory>
#include <string_view>

#include "net/quic/detail/endpoint_guard.h"
#include "net/quic/detail/udp_batch.h"
#include "net/quic/transport_config.h"

namespace kestavon::net::quic {

class QuicConn;

using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;

    virtual EndpointGuard& guard() = 0;
    virtual const asio::any_io_executor& executor() const = 0;
    // For a connection's timer, which may fire after the endpoint went away.
    virtual std::weak_ptr<ConnectionHost> weak_host() = 0;
    virtual const TransportConfig& transport() const = 0;
    virtual const ngtcp2_addr& local_addr() const = 0;
    virtual UdpSender& sender() = 0;
    virtual void flush_sends() = 0;

    // The reset token we put behind `cid`.
    virtual ResetToken reset_token(const ngtcp2_cid& cid) const = 0;
    // Packets for `cid` go to `conn` from now on, or (unless `cid` has been
    // given to another connection since) no longer.
    virtual void route(std::string_view cid, const std::shared_ptr<QuicConn>& conn) = 0;
    virtual void unroute(std::string_view cid, const QuicConn& conn) = 0;
    // A stateless reset ending in `token` may be for `conn` (the peer gave it
    // for a connection ID `conn` uses), or no longer.
    virtual void watch_reset_token(const ResetToken& token, QuicConn& conn) = 0;
    virtual void unwatch_reset_token(const ResetToken& token, const QuicConn& conn) = 0;
    // The handshake of an incoming connection finished, or any connection
    // ended: waiters of the endpoint look again.
    virtual void connection_ready(QuicConn& conn) = 0;
    // The closing period is over: the endpoint forgets the connection.
    virtual void connection_gone(QuicConn& conn) = 0;
};

}  // namespace kestavon::net::quic

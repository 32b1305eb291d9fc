#pragma once
// What a connection needs of the engine it lives in: the limits, where its
// datagrams go, the reset-token key, the routing of its connection IDs, and
// where it reports its progress.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <string_view>

#include "net/quic/engine/address.h"
#include "net/quic/engine/event.h"
#include "net/quic/engine/outbox.h"
#include "net/quic/engine/transport_config.h"

namespace kestavon::net::quic {

class Connection;

using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

class ConnectionHost {
public:
    virtual ~ConnectionHost() = default;

    virtual const TransportConfig& transport() const = 0;
    virtual const Address& local() const = 0;
    virtual Outbox& outbox() = 0;

    // The reset token we put behind `cid`.
    virtual ResetToken reset_token(const ngtcp2_cid& cid) const = 0;
    // Packets for `cid` go to `conn` from now on, or (unless `cid` has been
    // given to another connection since) no longer.
    virtual void route(std::string_view cid, Connection& conn) = 0;
    virtual void unroute(std::string_view cid, const Connection& conn) = 0;
    // A stateless reset ending in `token` may be for `conn` (the peer gave it
    // for a connection ID `conn` uses), or no longer.
    virtual void watch_reset_token(const ResetToken& token, Connection& conn) = 0;
    virtual void unwatch_reset_token(const ResetToken& token, const Connection& conn) = 0;
    // The handshake of an incoming connection finished, or any connection
    // ended.
    virtual void connection_ready(Connection& conn) = 0;
    // The closing period is over: the connection no longer counts.
    virtual void connection_gone(Connection& conn) = 0;
    // Something of the connection changed that its waiters look at.
    virtual void emit(const Event& e) = 0;
};

}  // namespace kestavon::net::quic

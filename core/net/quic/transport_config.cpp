/*
 * Turns the networking Timings into the engine's transport parameters. Each call starts from a
 * default TransportConfig and overwrites the fields below, so whatever is not assigned here keeps
 * the engine's default, stream limits included.
 */
#include "net/quic/transport_config.h"

namespace kestavon::net {

std::shared_ptr<const TransportConfig> transport_config(const Timings& timings) {
    auto c = std::make_shared<TransportConfig>();
    c->max_idle_timeout = timings.idle_timeout;
    c->keep_alive_interval = timings.keep_alive;
    c->handshake_timeout = timings.handshake_timeout;
    c->close_grace = timings.close_grace;
    c->unproven_handshake = timings.unproven_handshake;
    c->retry_token_life = timings.retry_token_life;
    c->incoming_handshake = timings.incoming_handshake;
    c->incoming_handshakes_per_address = timings.incoming_handshakes_per_address;
    return c;
}

}  // namespace kestavon::net

#pragma once
// The ngtcp2 and GnuTLS callback tables of our connections. Each callback is a
// trampoline that casts user_data to the QuicConn and calls its member.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

namespace kestavon::net::quic {

const ngtcp2_callbacks& client_callbacks();
const ngtcp2_callbacks& server_callbacks();
int verify_peer_trampoline(gnutls_session_t session);

}  // namespace kestavon::net::quic

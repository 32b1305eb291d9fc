#pragma once
// The ngtcp2 and GnuTLS callbacks of our connections. Each is a trampoline
// that casts user_data to the Connection and calls its private member; nothing
// else reaches those members.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kestavon::net::quic {

struct ConnCallbacks {
    static const ngtcp2_callbacks& client();
    static const ngtcp2_callbacks& server();
    static int verify_peer(gnutls_session_t session);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
    // The qlog writer of our connections: it reads only the packets declared lost.
    static void qlog_write(void* ud, uint32_t flags, const void* data, size_t len);

private:
    static ngtcp2_callbacks make(bool server);
    static int handshake_completed(ngtcp2_conn*, void* ud);
    static int handshake_confirmed(ngtcp2_conn*, void* ud);
    static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                size_t len, void* ud, void*);
    static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                                        void*);
    static int stream_open(ngtcp2_conn*, int64_t id, void* ud);
    static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*);
    static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*);
    static int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud);
    static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud);
};

}  // namespace kestavon::net::quic

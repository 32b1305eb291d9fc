/*
 * Connects the C callbacks of ngtcp2 and GnuTLS to a Connection and builds the callback tables
 * that Connection::start hands to ngtcp2. ngtcp2 passes the Connection as user_data, while the
 * GnuTLS side reaches it through the ngtcp2_crypto_conn_ref stored in the session. The handlers'
 * results go back to the library unchanged, so a nonzero result from a Connection member fails the
 * operation in progress. Packet protection and the TLS exchange are left to ngtcp2's own crypto
 * helpers.
 */
#include "net/quic/engine/callbacks.h"

#include <sodium.h>

#include "net/quic/engine/connection.h"

namespace kestavon::net::quic {
namespace {

// The cast holds because start() gives `this` both to ngtcp2 and to conn_ref_; a Connection must
// therefore stay at one address while its ngtcp2_conn or TLS session lives.
Connection& self(void* user_data) {
    return *static_cast<Connection*>(user_data);
}

}  // namespace

int ConnCallbacks::handshake_completed(ngtcp2_conn*, void* ud) {
    return self(ud).on_handshake_completed();
}

int ConnCallbacks::handshake_confirmed(ngtcp2_conn*, void* ud) {
    return self(ud).on_handshake_confirmed();
}

// The stream offset is dropped: ngtcp2 delivers a stream's bytes in order and without gaps, so the
// handler can append them.
int ConnCallbacks::recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                    size_t len, void* ud, void*) {
    return self(ud).on_recv_stream_data(flags, id, data, len);
}

int ConnCallbacks::acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                                            void*) {
    return self(ud).on_acked(id, offset, len);
}

// A call without bytes becomes an empty view, for which the loop in on_qlog does not run.
void ConnCallbacks::qlog_write(void* ud, uint32_t, const void* data, size_t len) {
    self(ud).on_qlog(std::string_view(static_cast<const char*>(data), len));
}

int ConnCallbacks::stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    return self(ud).on_stream_open(id);
}

int ConnCallbacks::stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
    return self(ud).on_stream_close(flags, id, code);
}

int ConnCallbacks::stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
    return self(ud).on_stream_reset(id, code);
}

// Serves bidirectional and unidirectional streams alike; the new maximum is dropped, so the
// handler learns just that some limit has risen.
int ConnCallbacks::extend_max_local_streams(ngtcp2_conn*, uint64_t, void* ud) {
    return self(ud).on_extend_local_streams();
}

void ConnCallbacks::rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, len);
}

int ConnCallbacks::get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                         void* ud) {
    return self(ud).on_new_cid(cid, token, cidlen);
}

int ConnCallbacks::remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud).on_remove_cid(cid);
}

int ConnCallbacks::recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    return self(ud).on_stateless_reset();
}

// GnuTLS passes nothing but the session, so the way back is session pointer, conn_ref, Connection.
// A nonzero result makes GnuTLS fail the handshake.
int ConnCallbacks::verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return self(ref->user_data).on_verify_peer(session);
}

// ngtcp2's crypto helpers call this to get from a TLS session to its ngtcp2_conn, so conn_ has to
// be set before the session is used.
ngtcp2_conn* ConnCallbacks::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return self(ref->user_data).raw();
}

// The roles differ in three entries: a client starts the Initial exchange and handles a Retry, a
// server takes in the client's first Initial. C++ requires the initialisers to keep the order in
// which ngtcp2 declares the fields.
ngtcp2_callbacks ConnCallbacks::make(bool server) {
    ngtcp2_callbacks cb{
        .client_initial = server ? nullptr : ngtcp2_crypto_client_initial_cb,
        .recv_client_initial = server ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
        .recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb,
        .handshake_completed = handshake_completed,
        .recv_version_negotiation = nullptr,
        .encrypt = ngtcp2_crypto_encrypt_cb,
        .decrypt = ngtcp2_crypto_decrypt_cb,
        .hp_mask = ngtcp2_crypto_hp_mask_cb,
        .recv_stream_data = recv_stream_data,
        .acked_stream_data_offset = acked_stream_data_offset,
        .stream_open = stream_open,
        .stream_close = stream_close,
        .recv_stateless_reset = recv_stateless_reset,
        .recv_retry = server ? nullptr : ngtcp2_crypto_recv_retry_cb,
        .extend_max_local_streams_bidi = extend_max_local_streams,
        .extend_max_local_streams_uni = extend_max_local_streams,
        .rand = rand,
        .get_new_connection_id = get_new_connection_id,
        .remove_connection_id = remove_connection_id,
        .update_key = ngtcp2_crypto_update_key_cb,
        .path_validation = nullptr,
        .select_preferred_addr = nullptr,
        .stream_reset = stream_reset,
        .extend_max_remote_streams_bidi = nullptr,
        .extend_max_remote_streams_uni = nullptr,
        .extend_max_stream_data = nullptr,
        .dcid_status = nullptr,
        .handshake_confirmed = handshake_confirmed,
        .recv_new_token = nullptr,
        .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
        .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
        .recv_datagram = nullptr,
        .ack_datagram = nullptr,
        .lost_datagram = nullptr,
        .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
        // Our own read side being stopped needs nothing more than stop_stream
        // did; the peer's STOP_SENDING code arrives with the stream's close.
        .stream_stop_sending = nullptr,
        .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
        .recv_rx_key = nullptr,
        .recv_tx_key = nullptr,
        .tls_early_data_rejected = nullptr,
    };
    return cb;
}

// The table is built on first use and shared by the client connections, which works because it
// holds function pointers and no state of a connection.
const ngtcp2_callbacks& ConnCallbacks::client() {
    static const ngtcp2_callbacks cb = make(false);
    return cb;
}

const ngtcp2_callbacks& ConnCallbacks::server() {
    static const ngtcp2_callbacks cb = make(true);
    return cb;
}

}  // namespace kestavon::net::quic

#pragma once
// One QUIC stream as its connection keeps it: the phase of each side, what
// arrived and the application has not read yet, what the application wrote
// and the peer has not acknowledged yet, and whether the application still
// holds a half of it.

#include <cstdint>

#include "net/quic/engine/stream_buffers.h"

namespace kestavon::net::quic {

// What the receiving side of a stream has come to.
enum class RecvPhase {
    Receiving,    // the peer may send more
    Finished,     // the peer finished: everything is in rx
    ResetByPeer,  // the peer reset its side (rx_reset_code); what arrived is dropped
    Stopped,      // we stopped reading: what arrives is dropped
};

// What the sending side of a stream has come to.
enum class SendPhase {
    Open,           // the application may write
    Finishing,      // the application finished; the FIN waits to be handed to the transport
    FinSent,        // the FIN went to the transport
    ResetByUs,      // we reset it
    ShutByPeer,     // the transport refuses more: the peer asked us to stop, its code not known yet
    StoppedByPeer,  // the peer stopped it with tx_stop_code (known once the stream closed)
};

struct StreamState {
    explicit StreamState(std::int64_t stream_id) : id(stream_id) {}

    std::int64_t id;

    RecvPhase recv = RecvPhase::Receiving;
    ByteQueue rx;
    std::uint64_t rx_reset_code = 0;  // ResetByPeer

    SendPhase send = SendPhase::Open;
    SendQueue tx;
    std::uint64_t tx_stop_code = 0;  // StoppedByPeer
    bool in_send_fifo = false;
    // Bulk data (video) goes out only when no other stream of the connection
    // has data waiting, so control messages never queue behind pictures.
    bool bulk = false;
    // The application finished or reset the sending side (whatever the
    // transport made of it).
    bool send_done = false;

    // Lifetime.
    bool transport_closed = false;  // the transport has forgotten the stream
    bool accepted = false;          // a remote stream handed to the application
    bool credit_returned = false;   // a remote stream's slot given back to the peer
    int app_halves = 0;             // application halves still held

    // One event of each kind queued at a time.
    bool readable_queued = false;
    bool send_changed_queued = false;

    bool has_pending_send() const {
        return (send == SendPhase::Open && tx.unsent_size() > 0) || send == SendPhase::Finishing;
    }
    // Nothing written waits in our sending side any more: every byte (and
    // the FIN once finished) went to the transport, or the stream will send
    // nothing more.
    bool handed_over() const { return !has_pending_send(); }
    // The transport may still take data or a FIN of ours.
    bool sending() const { return send == SendPhase::Open || send == SendPhase::Finishing; }
};

}  // namespace kestavon::net::quic

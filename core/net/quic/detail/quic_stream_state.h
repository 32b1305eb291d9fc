#pragma once
// One QUIC stream as its connection keeps it, guarded by the endpoint's lock:
// the phase of each side, what arrived and the application has not read yet,
// and what the application wrote and the peer has not acknowledged yet.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "net/quic/detail/endpoint_guard.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net::quic {

// Received bytes in arrival order, in chunks that are released as they are read.
class ByteQueue {
public:
    void append(const std::uint8_t* data, std::size_t n);
    // Copies up to out.size() bytes out and drops them; returns the count.
    std::size_t read(std::span<std::uint8_t> out);
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Drops everything and returns the memory; returns how many bytes went.
    std::size_t clear();

private:
    static constexpr std::size_t kChunk = 16 * 1024;
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::size_t head_ = 0;  // read position in chunks_.front()
    std::size_t size_ = 0;
};

// Written bytes from the first unacknowledged one on, without copies: the
// application's shared buffers are kept until the peer has acknowledged them.
class SendQueue {
public:
    void push(rt::SharedBytes bytes);
    // The bytes not yet handed to the transport, as at most `max` vectors.
    std::size_t unsent(ngtcp2_vec* out, std::size_t max) const;
    std::uint64_t unsent_size() const { return end_ - sent_; }
    // The transport took `n` more bytes.
    void advance(std::uint64_t n);
    // The peer acknowledged everything before `offset`; returns the bytes
    // released.
    std::uint64_t acknowledge_to(std::uint64_t offset);
    // Drops everything (stream closed or reset); returns the bytes that were
    // still unacknowledged.
    std::uint64_t clear();
    std::uint64_t written() const { return end_; }
    std::uint64_t unacknowledged() const { return end_ - acked_; }

private:
    std::deque<rt::SharedBytes> chunks_;
    std::uint64_t base_ = 0;   // stream offset of chunks_.front()
    std::uint64_t acked_ = 0;  // everything before is acknowledged
    std::uint64_t sent_ = 0;   // everything before was handed to the transport
    std::uint64_t end_ = 0;    // total written
    // Where sent_ lies: chunk index and offset within it.
    std::size_t cursor_chunk_ = 0;
    std::size_t cursor_off_ = 0;
};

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
    StreamState(std::int64_t stream_id, std::shared_ptr<Signal> stream_signal)
        : id(stream_id), signal(std::move(stream_signal)) {}

    std::int64_t id;
    std::shared_ptr<Signal> signal;  // readers and writers of this stream wait on it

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

    // Lifetime.
    bool transport_closed = false;  // the transport has forgotten the stream
    bool accepted = false;          // a remote stream handed to the application
    bool credit_returned = false;   // a remote stream's slot given back to the peer
    int app_halves = 0;             // application stream objects still alive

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

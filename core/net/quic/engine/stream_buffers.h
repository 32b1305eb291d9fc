#pragma once
// The two byte queues of a stream: what arrived and the application has not
// read yet, and what the application wrote and the peer has not acknowledged
// yet (kept without copies until acknowledged).

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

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

}  // namespace kestavon::net::quic

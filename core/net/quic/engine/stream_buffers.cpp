/*
 * Holds stream bytes as deques of chunks, so finished data is freed a chunk at a time from the
 * front. Received bytes are copied in and out, with head_ marking how far the front chunk is read.
 * Written bytes stay in their shared buffers while advance() moves a cursor over them and
 * acknowledge_to() drops the chunks that are wholly acknowledged.
 */
#include "net/quic/engine/stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace kestavon::net::quic {

void ByteQueue::append(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        if (chunks_.empty() || chunks_.back().size() == chunks_.back().capacity()) {
            chunks_.emplace_back();
            // Small pieces share a 16 KiB chunk; 100000 bytes appended to an empty queue fill one
            // of 65536 and leave 34464 for the next.
            chunks_.back().reserve(std::max(kChunk, std::min(n, 4 * kChunk)));
        }
        auto& last = chunks_.back();
        const std::size_t take = std::min(n, last.capacity() - last.size());
        last.insert(last.end(), data, data + take);
        data += take;
        n -= take;
        size_ += take;
    }
}

std::size_t ByteQueue::read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        const std::size_t take = std::min(out.size() - done, front.size() - head_);
        std::memcpy(out.data() + done, front.data() + head_, take);
        done += take;
        head_ += take;
        if (head_ == front.size()) {
            chunks_.pop_front();
            head_ = 0;
        }
    }
    size_ -= done;
    return done;
}

std::size_t ByteQueue::clear() {
    const std::size_t n = size_;
    std::deque<std::vector<std::uint8_t>>().swap(chunks_);
    head_ = 0;
    size_ = 0;
    return n;
}

void SendQueue::push(rt::SharedBytes bytes) {
    if (bytes.empty()) return;
    end_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

std::size_t SendQueue::unsent(ngtcp2_vec* out, std::size_t max) const {
    std::size_t n = 0;
    std::size_t off = cursor_off_;
    for (std::size_t i = cursor_chunk_; i < chunks_.size() && n < max; ++i) {
        const auto& c = chunks_[i];
        out[n].base = const_cast<std::uint8_t*>(c.data()) + off;
        out[n].len = c.size() - off;
        ++n;
        off = 0;
    }
    return n;
}

void SendQueue::advance(std::uint64_t n) {
    sent_ += n;
    while (n > 0 && cursor_chunk_ < chunks_.size()) {
        const std::size_t left = chunks_[cursor_chunk_].size() - cursor_off_;
        // A chunk used up exactly moves the cursor on: with chunks of 10 and 5 bytes, advance(12)
        // from the start ends at chunk 1, offset 2.
        if (n < left) {
            cursor_off_ += n;
            return;
        }
        n -= left;
        ++cursor_chunk_;
        cursor_off_ = 0;
    }
}

std::uint64_t SendQueue::acknowledge_to(std::uint64_t offset) {
    if (offset <= acked_) return 0;
    const std::uint64_t released = offset - acked_;
    acked_ = offset;
    while (!chunks_.empty() && base_ + chunks_.front().size() <= acked_) {
        base_ += chunks_.front().size();
        chunks_.pop_front();
        // Indices shift when the front goes, so the cursor steps back to keep naming the same
        // chunk.
        if (cursor_chunk_ > 0) {
            --cursor_chunk_;
        } else {
            cursor_off_ = 0;
        }
    }
    return released;
}

std::uint64_t SendQueue::clear() {
    const std::uint64_t n = unacknowledged();
    std::deque<rt::SharedBytes>().swap(chunks_);
    // The offsets meet at end_ rather than zero, so written() keeps its total and a late
    // acknowledgement up to there releases nothing.
    base_ = acked_ = sent_ = end_;
    cursor_chunk_ = 0;
    cursor_off_ = 0;
    return n;
}

}  // namespace kestavon::net::quic

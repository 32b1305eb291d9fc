#pragma once
// The ordered, bounded hand-over of browse events from the facility's thread to
// the browse task. The producer waits while the stream is full (bounded), so a
// slow consumer slows the facility instead of losing removals; the consumer
// awaits the next event without blocking a thread.

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "net/discovery/mdns_facility.h"

namespace kestavon::net {

class MdnsEventStream {
public:
    // `push_wait`: how long a producer waits for room before it drops an event.
    MdnsEventStream(std::size_t capacity, std::chrono::milliseconds push_wait);
    MdnsEventStream(const MdnsEventStream&) = delete;
    MdnsEventStream& operator=(const MdnsEventStream&) = delete;

    // Producer side. False when the stream is closed, or stayed full for the
    // whole `push_wait` and the event was dropped.
    bool push(MdnsEvent event);

    // Ends the stream. Events already queued are still delivered; later pushes
    // are refused. Idempotent; callable from any thread.
    void close();
    bool closed() const;

    // Consumer side, one consumer at a time: the next event in order, or none
    // once the stream is closed and drained.
    asio::awaitable<std::optional<MdnsEvent>> next();

private:
    using Waiter = std::function<void(std::optional<MdnsEvent>)>;

    const std::size_t capacity_;
    const std::chrono::milliseconds push_wait_;
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::deque<MdnsEvent> queue_;
    Waiter waiter_;  // the consumer parked on an empty stream
    bool closed_ = false;
};

}  // namespace kestavon::net

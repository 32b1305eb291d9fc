#pragma once
// What an engine reports to its driver: which connection or stream changed,
// not how. The driver asks the engine for the details (an error, the bytes)
// when it serves the waits the event concerns. One event of a kind stays
// queued per connection or stream until it is taken, so the queue is bounded
// by what exists, not by how often it changed.

#include <cstdint>

namespace kestavon::net::quic {

// Connections are named by a number never used twice in an engine's life, so
// a stale name finds nothing rather than another connection.
using ConnId = std::uint64_t;
using StreamId = std::int64_t;

enum class EventKind : std::uint8_t {
    AcceptReady,     // an incoming connection finished its handshake, or failed it: take_accepted()
    Established,     // a dialled connection's handshake is confirmed by the server
    Ended,           // the connection ended (error() says why): everything of it may have changed
    Gone,            // the connection no longer counts: its closing exchange is over
    StreamIncoming,  // the peer opened a stream: take_incoming()
    StreamCredit,    // the peer allows more streams: opening may succeed now
    WindowFreed,     // the connection's send window has room again
    Readable,        // stream: data, the end or a reset arrived
    SendChanged,     // stream: all written bytes went to the transport, or it will send nothing more
};

struct Event {
    EventKind kind;
    ConnId conn = 0;
    StreamId stream = -1;
};

}  // namespace kestavon::net::quic

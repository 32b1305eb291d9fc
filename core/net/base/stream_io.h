#pragma once
// The byte-stream halves that framing and video frame streams run on. The QUIC
// streams of a peer connection implement them; tests use an in-memory pair.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::net {

// Why a stream operation failed.
struct StreamFailure {
    enum class Kind {
        Reset,             // the peer reset its sending side (code = its application code)
        Stopped,           // the peer stopped our sending side (code = its application code)
        ConnectionLost,    // the connection ended; connection_error holds the transport's text
        ClosedStream,      // the stream was already finished or released locally
        UnorderedRead,     // an ordered read after an unordered one
        ZeroRttRejected,   // 0-RTT data was rejected
    };

    Kind kind = Kind::ConnectionLost;
    std::uint64_t code = 0;
    std::string connection_error;

    // The description a user reads, e.g. "Stream von der Gegenstelle
    // abgebrochen (Code 7)" on a read or "Senden von der Gegenstelle gestoppt
    // (Code 7)" on a write.
    std::string read_description() const;
    std::string write_description() const;
    // The transport's structured form of the failure, e.g. "Reset(7)".
    std::string structured() const;
};

// The receiving half of a stream. Exclusive to one task at a time.
class RecvStream {
public:
    virtual ~RecvStream() = default;

    // Reads at most buf.size() bytes, waiting for at least one. Returns 0 once
    // the peer has finished the stream and every byte has been read.
    // A read abandoned through cancellation consumes nothing: bytes not yet
    // returned stay in the stream for the next read.
    virtual asio::awaitable<rt::Result<std::size_t, StreamFailure>> read_some(
        std::span<std::uint8_t> buf) = 0;
};

// The sending half of a stream. Exclusive to one task at a time.
class SendStream {
public:
    virtual ~SendStream() = default;

    // Hands every byte to the transport; completes once all of them are
    // accepted (buffered for sending), not when they are acknowledged. The
    // transport keeps the shared bytes instead of copying them.
    virtual asio::awaitable<rt::Result<void, StreamFailure>> write_all(rt::SharedBytes data) = 0;

    // Marks the end of the stream after the bytes written so far.
    virtual rt::Result<void, StreamFailure> finish() = 0;
};

}  // namespace kestavon::net

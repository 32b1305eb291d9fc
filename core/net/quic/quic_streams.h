#pragma once
// The two halves of a QUIC stream as byte streams for framing and video.

#include <cstdint>
#include <memory>

#include "net/base/stream_io.h"

namespace kestavon::net {

class QuicConnection;

class QuicRecvStream final : public RecvStream {
public:
    QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
    // Released before the end: the peer is asked to stop sending (code 0)
    // and the buffered bytes are dropped, returning their credit.
    ~QuicRecvStream() override;

    // 0 at the end of the stream. Failures: Reset(code) when the peer reset
    // its side, ConnectionLost when the connection ended first, ClosedStream
    // after stop().
    asio::awaitable<rt::Result<std::size_t, StreamFailure>> read_some(std::span<std::uint8_t> buf) override;
    // Asks the peer to stop sending, with an application code.
    void stop(std::uint64_t code);

    std::int64_t id() const { return id_; }

private:
    std::shared_ptr<QuicConnection> conn_;
    std::int64_t id_;
};

class QuicSendStream final : public SendStream {
public:
    QuicSendStream(std::shared_ptr<QuicConnection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
    // Released without finish() or reset(): finished, so what was written
    // still arrives; one on which nothing was written then reaches the peer
    // as an empty stream, so a stream that has nothing to carry is reset.
    ~QuicSendStream() override;

    // Keeps the shared bytes (no copy) until acknowledged; waits only while
    // the connection has its send window of unacknowledged bytes in flight.
    // Failures: Stopped(code) when the peer stopped the stream,
    // ConnectionLost, ClosedStream after finish() or reset().
    asio::awaitable<rt::Result<void, StreamFailure>> write_all(rt::SharedBytes data) override;
    // Ends the stream after what was written; the transport takes it in
    // order behind the writes. Failures: ClosedStream after finish() or
    // reset(), ConnectionLost when the connection has ended. A peer's stop
    // that arrived meanwhile shows in the next write_all (Stopped).
    rt::Result<void, StreamFailure> finish() override;
    // Abandons the stream: unsent data is dropped, the peer sees the code.
    void reset(std::uint64_t code);

    // Marks the stream as bulk data (video): what it has to send goes out
    // only when no other stream of the connection has data waiting. Before
    // the first write.
    void mark_bulk();
    // Until nothing written waits in our sending side any more: every byte,
    // and the FIN once finished, went to the transport (so into the
    // congestion window), or the stream will send nothing more (stopped,
    // reset, closed). Acknowledgement is not waited for. Fails with
    // ConnectionLost when the connection ends first.
    asio::awaitable<rt::Result<void, StreamFailure>> handed_over();

    std::int64_t id() const { return id_; }

private:
    std::shared_ptr<QuicConnection> conn_;
    std::int64_t id_;
    bool done_ = false;
};

}  // namespace kestavon::net

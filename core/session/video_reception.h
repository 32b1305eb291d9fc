#pragma once
// Video reception on the controller: every frame arrives on a unidirectional
// stream of its own, and each becomes a VideoFrame on the session's frame
// channel. Reception never waits for the consumer: a frame that finds the
// channel full (or its receiver gone) is dropped. Nothing here is reported to
// the peer or on the event channel; malformed streams are dropped silently,
// a payload of the wrong length with a DEBUG line "Frame-Länge passt nicht".
//
// Memory is bounded by bytes, not by a count of streams: every stream the
// peer may open (the transport's stream limit) is read at once, what the
// readers hold together is bounded by a FrameBudget, and each holds only
// what arrived, whatever its header claims.

#include <asio/awaitable.hpp>

#include <memory>

#include "net/base/stream_io.h"
#include "net/quic/quic_connection.h"
#include "runtime/channel.h"
#include "session/frame_budget.h"
#include "session/timings.h"
#include "session/video_frame.h"

namespace kestavon::session {

// Accepts the peer's unidirectional streams until the connection ends and
// starts a reader for each without waiting for it. The readers of the
// session share a budget of `timings.video_buffer_bytes`; a stream that
// brings no byte for `timings.video_stall` is dropped (logged once per
// session). Ends without a log when accepting fails (closed by either side,
// or lost).
asio::awaitable<void> accept_video_streams(std::shared_ptr<net::QuicConnection> connection,
                                           rt::Sender<VideoFrame> frames, Timings timings);

// Reads one frame stream to its end (at most 16,781,312 bytes), each read
// waiting for room in `budget`, checks it and offers the frame to the
// channel without waiting. The payload is a view of the bytes read, not a
// copy. False when no byte came for `stall`, room included (the frame is
// dropped and the peer told to stop sending it); every other drop is true,
// as is a frame offered. What it held goes back to the budget before it
// returns.
asio::awaitable<bool> receive_video_frame(std::unique_ptr<net::RecvStream> stream,
                                          rt::Sender<VideoFrame> frames, std::shared_ptr<FrameBudget> budget,
                                          Millis stall);

}  // namespace kestavon::session

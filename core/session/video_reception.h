#pragma once
// Video reception on the controller: every frame arrives on a unidirectional
// stream of its own, and each becomes a VideoFrame on the session's frame
// channel. Reception never waits for the consumer: a frame that finds the
// channel full (or its receiver gone) is dropped. Nothing here is reported to
// the peer or on the event channel; malformed streams are dropped silently,
// a payload of the wrong length with a DEBUG line "Frame-Länge passt nicht".

#include <asio/awaitable.hpp>

#include <memory>

#include "net/base/stream_io.h"
#include "net/quic/quic_connection.h"
#include "runtime/channel.h"
#include "session/timings.h"
#include "session/video_frame.h"

namespace kestavon::session {

// Accepts the peer's unidirectional streams until the connection ends and
// starts a reader for each without waiting for it, with at most
// `timings.video_readers` readers at once: a further stream is taken up when
// a reader is done. Each frame must be whole within `timings.video_frame`
// of its reader starting, or it is dropped (logged once per session). Ends
// without a log when accepting fails (closed by either side, or lost).
asio::awaitable<void> accept_video_streams(std::shared_ptr<net::QuicConnection> connection,
                                           rt::Sender<VideoFrame> frames, Timings timings);

// Reads one frame stream to its end (at most 16,781,312 bytes) within
// `limit`, checks it and offers the frame to the channel without waiting.
// The payload is a view of the bytes read, not a copy. False when the limit
// ran out first (the frame is dropped and the peer told to stop sending it);
// every other drop is true, as is a frame offered.
asio::awaitable<bool> receive_video_frame(std::unique_ptr<net::RecvStream> stream,
                                          rt::Sender<VideoFrame> frames,
                                          Millis limit = Timings{}.video_frame);

}  // namespace kestavon::session

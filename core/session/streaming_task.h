#pragma once
// The controlled side's video pipeline: captures the selected monitor,
// encodes every picture as H.264, sends each on a unidirectional stream of
// its own, steers bitrate and frame rate by the connection's loss and
// round-trip time, reports statistics about once a second and obeys the
// session's stream commands.
//
// A picture is captured only once the previous one has left our sending
// side, and no sooner than the encoder's frame rate allows, so none waits
// behind another and goes stale; video streams yield to control messages.
// The encoder is opened and run on a thread of the task's own, one picture
// at a time, so encoding never holds a thread of the runtime.
// The stream for the next picture is opened while it is awaited; when the
// task ends first, that stream is reset, so the peer never reads an empty
// frame stream.
//
// The task writes no log of its own; how it ended reaches the user through
// the session.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "net/quic/quic_connection.h"
#include "protocol/messages.h"
#include "remote/platform_backend.h"
#include "runtime/channel.h"
#include "runtime/result.h"
#include "runtime/watch.h"
#include "session/rate_controller.h"
#include "session/session_error.h"
#include "session/stream_command.h"
#include "session/timings.h"

namespace kestavon::session {

struct StreamingTask {
    std::unique_ptr<remote::ScreenCapturer> capturer;  // the task's own from now on
    std::shared_ptr<const remote::PlatformBackend> backend;
    rt::Receiver<StreamCommand> commands;
    rt::WatchSender<remote::FramePlacement> placement;  // one value per captured picture
    rt::Sender<protocol::Stats> stats;
    std::shared_ptr<net::QuicConnection> connection;
    std::int32_t path = 0;  // the connection's PathKind value, which Stats reports
    Timings timings;        // the clock, rate_step, rate_stable, stats_interval
    // Where the start's probe of the link begins (see rate_controller.h); 0
    // starts at the rate itself.
    std::uint32_t probe_from_kbps = RateController::kProbeStartKbps;
};

// Success on Stop or when every command sender is gone. Otherwise:
// CaptureFailed (a capture error), VideoFailed (the encoder could not be
// opened or failed), Network (no stream could be opened: ConnectionLost; a
// header over MAX_FRAME_LEN: Frame TooLarge) or Protocol (a stream write
// failed, with the transport's text). A frame stream that cannot be finished
// does not end the task.
//
// g++ 12: pass a named StreamingTask with std::move, never a braced temporary.
asio::awaitable<rt::Result<void, SessionError>> run_streaming_task(StreamingTask task);

}  // namespace kestavon::session

#pragma once
// What opening a controller session gives the core: the way in for commands,
// the way out for frames, what the controlled device granted, and the
// out-of-band stop.

#include <vector>

#include "protocol/messages.h"
#include "runtime/channel.h"
#include "session/connection_path.h"
#include "session/session_command.h"
#include "session/session_stop.h"
#include "session/video_frame.h"

namespace kestavon::session {

struct ControllerHandle {
    // Holds COMMAND_CHANNEL_CAPACITY (256); a sender waits for room. Once the
    // session has ended, sends fail with Closed.
    rt::Sender<SessionCommand> commands;
    // Holds FRAME_CHANNEL_CAPACITY (8); reception drops a frame that finds it
    // full. Ends once the connection is gone and every frame was taken.
    rt::Receiver<VideoFrame> frames;
    std::vector<protocol::MonitorInfo> monitors;  // as Granted listed them
    // Granted's permissions; view_only alone when Granted carried none.
    protocol::Permissions permissions;
    ConnectionPath path = ConnectionPath::Direct;
    // Ends the session even while its command channel is full or its stream
    // stalled (what disconnecting a session uses).
    SessionStop stop;
};

}  // namespace kestavon::session

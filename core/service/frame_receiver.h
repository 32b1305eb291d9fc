#pragma once
// How a controller session's video frames reach their reader.

#include "runtime/channel.h"
#include "session/video_frame.h"

namespace kestavon::core {

using FrameReceiver = rt::Receiver<session::VideoFrame>;

}  // namespace kestavon::core

#pragma once
// One received video frame. The type is the one the video stream reader of
// the connection layer builds; its payload is a view of the stream's buffer.
// The pointer position (`pointer`) is present only when the frame's header
// carried a cursor marked visible.

#include "net/framing/video_frame.h"

namespace kestavon::session {

using VideoFrame = net::VideoFrame;
using PointerPosition = net::PointerPosition;

// The frame channel of a controller session holds this many frames; a frame
// that finds it full is dropped.
inline constexpr std::size_t FRAME_CHANNEL_CAPACITY = 8;
// The command channel of a controller session.
inline constexpr std::size_t COMMAND_CHANNEL_CAPACITY = 256;

}  // namespace kestavon::session

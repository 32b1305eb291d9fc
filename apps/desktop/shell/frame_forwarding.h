#pragma once
// The task that carries a controller session's video to its window: every
// frame of the session's frame queue, in queue order, as one FramePacket on
// the window's frame channel. It neither drops, reorders nor merges frames
// (the only dropping is the queue's own, of eight frames, at the producer);
// it ends when the queue is closed and empty (the session ended; queued
// frames still go out first) or when a send fails, silently, without retry.

#include <asio/awaitable.hpp>

#include <memory>

#include "service/frame_receiver.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

asio::awaitable<void> forward_frames(core::FrameReceiver frames, std::shared_ptr<FrameChannel> channel);

}  // namespace kestavon::desktop

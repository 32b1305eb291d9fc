#pragma once
// The task that carries a controller session's video to its window: the
// frames of the session's frame queue, in queue order, each as one
// FramePacket on the window's frame channel. It ends when the queue is closed
// and empty (the session ended; queued frames still go out first) or when a
// send fails, silently, without retry.
//
// It never reorders or merges frames, and it holds back only what the page
// could not decode or need not: frames dropped in front of it (the queue's
// own dropping of what finds its eight places full, above all while the
// window's channel was still opening) leave a gap in the sequence, and the
// deltas after a gap or before the first keyframe are not sent. It then
// asks the controlled device for a keyframe itself, at once, so that the
// page never has to. A queue it takes over full, of a session still running,
// gives only its newest keyframe: the rest is stale, and the fresh keyframe
// is asked for at the same moment.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/frame_receiver.h"
#include "shell/timings.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

// Which frames the page can decode after those already sent.
class KeyframeGate {
public:
    explicit KeyframeGate(ForwardingTimings timings) : timings_(timings) {}

    struct Step {
        bool send = false;
        bool ask_keyframe = false;
    };
    // The next frame from the queue.
    Step next(std::uint64_t sequence, bool keyframe, rt::Clock::time_point now);
    // The queue was full when taken over: frames were dropped behind the
    // queued ones. Whether to ask for a keyframe now.
    bool handed_over_full(rt::Clock::time_point now);
    // Deltas wait for the next keyframe from now on (one was asked for).
    void hold_until_keyframe();

private:
    bool ask_due(rt::Clock::time_point now);

    ForwardingTimings timings_;
    bool need_keyframe_ = true;  // the page's decoder starts with a keyframe
    std::optional<std::uint64_t> last_sent_;
    std::optional<rt::Clock::time_point> last_ask_;
};

struct ForwardingContext {
    // Asks the controlled device for a keyframe; none: nobody is asked.
    std::function<asio::awaitable<void>()> ask_keyframe;
    ForwardingTimings timings;
};

asio::awaitable<void> forward_frames(core::FrameReceiver frames, std::shared_ptr<FrameChannel> channel,
                                     ForwardingContext forwarding = {});

}  // namespace kestavon::desktop

#include "shell/frame_forwarding.h"

#include "session/video_frame.h"
#include "shell/frame_packet.h"

namespace kestavon::desktop {

bool KeyframeGate::ask_due(ForwardingClock::time_point now) {
    if (last_ask_ && now - *last_ask_ < timings_.keyframe_request) return false;
    last_ask_ = now;
    return true;
}

KeyframeGate::Step KeyframeGate::next(std::uint64_t sequence, bool keyframe,
                                      ForwardingClock::time_point now) {
    // A keyframe numbered 1 starts a new count (the device's streaming task
    // started again); any other frame at or below the last one sent was
    // overtaken on the way: the page would only drop it.
    const bool restarts = keyframe && sequence == 1;
    if (last_sent_ && sequence <= *last_sent_ && !restarts) return {};
    if (keyframe) {
        need_keyframe_ = false;
        last_sent_ = sequence;
        return {.send = true};
    }
    if (last_sent_ && sequence != *last_sent_ + 1) need_keyframe_ = true;
    if (need_keyframe_) return {.ask_keyframe = ask_due(now)};
    last_sent_ = sequence;
    return {.send = true};
}

bool KeyframeGate::handed_over_full(ForwardingClock::time_point now) {
    return ask_due(now);
}

asio::awaitable<void> forward_frames(core::FrameReceiver frames, std::shared_ptr<FrameChannel> channel,
                                     ForwardingContext forwarding) {
    KeyframeGate gate(forwarding.timings);
    // The frames queued while the window's channel opened go out as they
    // are; what came after them was dropped, and the keyframe to go on with
    // is asked for before the first frame after the gap is even here.
    if (frames.size() >= session::FRAME_CHANNEL_CAPACITY && gate.handed_over_full(forwarding.now()) &&
        forwarding.ask_keyframe)
        co_await forwarding.ask_keyframe();
    for (;;) {
        auto frame = co_await frames.receive();
        if (!frame) co_return;
        const auto step = gate.next(frame->sequence, frame->keyframe, forwarding.now());
        if (step.ask_keyframe && forwarding.ask_keyframe) co_await forwarding.ask_keyframe();
        if (!step.send) continue;
        auto packet = frame_packet(*frame);
        // The payload is a view of the stream's buffer: let it go before the
        // send may wait for the page.
        frame.reset();
        if (!co_await channel->send(std::move(packet))) co_return;
    }
}

}  // namespace kestavon::desktop

#include "shell/frame_forwarding.h"

#include <algorithm>
#include <vector>

#include "session/video_frame.h"
#include "shell/frame_packet.h"

namespace kestavon::desktop {

bool KeyframeGate::ask_due(rt::Clock::time_point now) {
    if (last_ask_ && now - *last_ask_ < timings_.keyframe_request) return false;
    last_ask_ = now;
    return true;
}

KeyframeGate::Step KeyframeGate::next(std::uint64_t sequence, bool keyframe, rt::Clock::time_point now) {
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

bool KeyframeGate::handed_over_full(rt::Clock::time_point now) {
    return ask_due(now);
}

void KeyframeGate::hold_until_keyframe() {
    need_keyframe_ = true;
}

asio::awaitable<void> forward_frames(core::FrameReceiver frames, std::shared_ptr<FrameChannel> channel,
                                     ForwardingContext forwarding) {
    KeyframeGate gate(forwarding.timings);
    // A full queue at the hand-over: the frames that came after it while the
    // window's channel opened were dropped. Unless the session has ended
    // (then the queued frames are its last pictures and all go), only the
    // newest keyframe among them goes, at once, and the keyframe to go on
    // with is asked for at the same moment: the page gets no stale burst to
    // work off (which would put its decoder behind) and no gap.
    std::vector<session::VideoFrame> queued;
    bool fresh_keyframe_asked = false;
    if (frames.size() >= session::FRAME_CHANNEL_CAPACITY) {
        bool ended = false;
        for (;;) {
            auto next = frames.try_receive();
            if (!next.ok()) {
                ended = next.error() == rt::TryReceiveError::Closed;
                break;
            }
            queued.push_back(std::move(next).value());
        }
        if (!ended) {
            const auto newest_key = std::find_if(queued.rbegin(), queued.rend(),
                                                 [](const session::VideoFrame& f) { return f.keyframe; });
            if (newest_key == queued.rend()) {
                queued.clear();
            } else {
                session::VideoFrame keep = std::move(*newest_key);
                queued.clear();
                queued.push_back(std::move(keep));
            }
            fresh_keyframe_asked = gate.handed_over_full(forwarding.timings.clock->now());
            if (fresh_keyframe_asked && forwarding.ask_keyframe) co_await forwarding.ask_keyframe();
        }
    }
    for (auto& frame : queued) {
        if (!gate.next(frame.sequence, frame.keyframe, forwarding.timings.clock->now()).send) continue;
        auto packet = frame_packet(frame);
        frame = session::VideoFrame{};  // its payload goes before the send may wait
        if (!co_await channel->send(std::move(packet))) co_return;
    }
    queued.clear();
    if (fresh_keyframe_asked) gate.hold_until_keyframe();
    for (;;) {
        auto frame = co_await frames.receive();
        if (!frame) co_return;
        const auto step = gate.next(frame->sequence, frame->keyframe, forwarding.timings.clock->now());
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

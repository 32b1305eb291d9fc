#include "shell/frame_forwarding.h"

#include "shell/frame_packet.h"

namespace kestavon::desktop {

asio::awaitable<void> forward_frames(core::FrameReceiver frames, std::shared_ptr<FrameChannel> channel) {
    for (;;) {
        auto frame = co_await frames.receive();
        if (!frame) co_return;
        auto packet = frame_packet(*frame);
        // The payload is a view of the stream's buffer: let it go before the
        // send may wait for the page.
        frame.reset();
        if (!co_await channel->send(std::move(packet))) co_return;
    }
}

}  // namespace kestavon::desktop

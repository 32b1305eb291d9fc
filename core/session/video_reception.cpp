#include "session/video_reception.h"

#include <asio/this_coro.hpp>

#include "net/connect/peer_connection.h"
#include "net/framing/video_stream.h"
#include "runtime/task.h"

namespace kestavon::session {

asio::awaitable<void> accept_video_streams(std::shared_ptr<net::QuicConnection> connection,
                                           rt::Sender<VideoFrame> frames) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await net::accept_uni_stream(connection);
        if (!stream.ok()) co_return;
        // Each frame on a task of its own: a slow stream holds up no other.
        auto detached = rt::spawn(
            ex,
            [stream = std::unique_ptr<net::RecvStream>(std::move(*stream)), frames]() mutable {
                return receive_video_frame(std::move(stream), std::move(frames));
            },
            "video frame");
    }
}

asio::awaitable<void> receive_video_frame(std::unique_ptr<net::RecvStream> stream,
                                          rt::Sender<VideoFrame> frames) {
    auto frame = co_await net::read_video_frame(*stream);
    stream.reset();
    // Full or closed: dropped, as the newest frame is the one worth showing next.
    if (frame) (void)frames.try_send(std::move(*frame));
}

}  // namespace kestavon::session

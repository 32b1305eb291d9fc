#include "session/video_reception.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>

#include "net/connect/peer_connection.h"
#include "net/framing/video_stream.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace kestavon::session {
namespace {

// One reader's place; a reader hands it back when its frame is done.
struct ReaderPlace {};

// Shared by the readers of one session: a peer that lets every stream run
// out of time is reported once, not once per stream.
struct LateFrames {
    std::atomic<bool> logged{false};
};

asio::awaitable<void> read_in_place(std::unique_ptr<net::RecvStream> stream, rt::Sender<VideoFrame> frames,
                                    Millis limit, std::shared_ptr<LateFrames> late,
                                    rt::Sender<ReaderPlace> place_back) {
    const bool in_time = co_await receive_video_frame(std::move(stream), std::move(frames), limit);
    if (!in_time && !late->logged.exchange(true))
        rt::logger("kestavon_session::controller")
            ->info("Video-Frame nicht rechtzeitig vollständig, verworfen limit_ms={}", limit.count());
    (void)place_back.try_send(ReaderPlace{});
}

}  // namespace

asio::awaitable<void> accept_video_streams(std::shared_ptr<net::QuicConnection> connection,
                                           rt::Sender<VideoFrame> frames, Timings timings) {
    const auto ex = co_await asio::this_coro::executor;
    const std::size_t readers = std::max<std::size_t>(timings.video_readers, 1);
    auto places = rt::channel<ReaderPlace>(readers);
    for (std::size_t i = 0; i < readers; ++i) (void)places.first.try_send(ReaderPlace{});
    auto late = std::make_shared<LateFrames>();
    for (;;) {
        // A stream is taken up only when a reader is free: the peer's further
        // streams wait in the transport, which lets it open no more.
        if (!co_await places.second.receive()) co_return;
        auto stream = co_await net::accept_uni_stream(connection);
        if (!stream.ok()) co_return;
        // Each frame on a task of its own: a slow stream holds up no other.
        auto detached = rt::spawn(
            ex,
            [stream = std::unique_ptr<net::RecvStream>(std::move(*stream)), frames,
             limit = timings.video_frame, late, back = places.first]() mutable {
                return read_in_place(std::move(stream), std::move(frames), limit, std::move(late),
                                     std::move(back));
            },
            "video frame");
    }
}

asio::awaitable<bool> receive_video_frame(std::unique_ptr<net::RecvStream> stream,
                                          rt::Sender<VideoFrame> frames, Millis limit) {
    auto frame = co_await rt::with_timeout(limit, net::read_video_frame(*stream));
    // Dropping the stream tells the peer to stop sending what is left.
    stream.reset();
    if (!frame.ok()) co_return false;
    // Full or closed: dropped, as the newest frame is the one worth showing next.
    if (*frame) (void)frames.try_send(std::move(**frame));
    co_return true;
}

}  // namespace kestavon::session

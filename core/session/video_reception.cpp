#include "session/video_reception.h"

#include <asio/this_coro.hpp>

#include <atomic>

#include "net/connect/peer_connection.h"
#include "net/framing/video_stream.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace kestavon::session {
namespace {

// Shared by the readers of one session: a peer that lets every stream stall
// is reported once, not once per stream.
struct StalledFrames {
    std::atomic<bool> logged{false};
};

// A frame stream read under the session's budget, each read within the
// stall limit. The bytes it read stay counted until it goes.
class GuardedFrameStream final : public net::RecvStream {
public:
    GuardedFrameStream(net::RecvStream& inner, FrameBudget& budget, Millis stall)
        : inner_(inner), budget_(budget), ticket_(budget.join()), stall_(stall) {}
    ~GuardedFrameStream() override { budget_.leave(ticket_, held_); }
    GuardedFrameStream(const GuardedFrameStream&) = delete;
    GuardedFrameStream& operator=(const GuardedFrameStream&) = delete;

    asio::awaitable<rt::Result<std::size_t, net::StreamFailure>> read_some(
        std::span<std::uint8_t> buf) override {
        auto read = co_await rt::with_timeout(stall_, read_with_room(buf));
        if (!read.ok()) {
            stalled_ = true;
            co_return rt::err(net::StreamFailure{net::StreamFailure::Kind::ClosedStream, 0, {}});
        }
        co_return std::move(*read);
    }

    bool stalled() const { return stalled_; }

private:
    asio::awaitable<rt::Result<std::size_t, net::StreamFailure>> read_with_room(std::span<std::uint8_t> buf) {
        co_await budget_.room(ticket_);
        auto n = co_await inner_.read_some(buf);
        if (n.ok()) {
            budget_.add(*n);
            held_ += *n;
        }
        co_return n;
    }

    net::RecvStream& inner_;
    FrameBudget& budget_;
    const FrameBudget::Ticket ticket_;
    Millis stall_;
    std::size_t held_ = 0;
    bool stalled_ = false;
};

asio::awaitable<void> read_frame(std::unique_ptr<net::RecvStream> stream, rt::Sender<VideoFrame> frames,
                                 std::shared_ptr<FrameBudget> budget, Millis stall,
                                 std::shared_ptr<StalledFrames> stalled) {
    const bool progressed =
        co_await receive_video_frame(std::move(stream), std::move(frames), std::move(budget), stall);
    if (!progressed && !stalled->logged.exchange(true))
        rt::logger("kestavon_session::controller")
            ->info("Video-Frame ohne Fortschritt verworfen stall_ms={}", stall.count());
}

}  // namespace

asio::awaitable<void> accept_video_streams(std::shared_ptr<net::QuicConnection> connection,
                                           rt::Sender<VideoFrame> frames, Timings timings) {
    const auto ex = co_await asio::this_coro::executor;
    auto budget = std::make_shared<FrameBudget>(timings.video_buffer_bytes);
    auto stalled = std::make_shared<StalledFrames>();
    for (;;) {
        // The transport lets the peer have no more streams open than its
        // stream limit; each is read at once, so none waits holding its bytes.
        auto stream = co_await net::accept_uni_stream(connection);
        if (!stream.ok()) co_return;
        // Each frame on a task of its own: a slow stream holds up no other.
        auto detached = rt::spawn(
            ex,
            [stream = std::unique_ptr<net::RecvStream>(std::move(*stream)), frames, budget,
             stall = timings.video_stall, stalled]() mutable {
                return read_frame(std::move(stream), std::move(frames), std::move(budget), stall,
                                  std::move(stalled));
            },
            "video frame");
    }
}

asio::awaitable<bool> receive_video_frame(std::unique_ptr<net::RecvStream> stream,
                                          rt::Sender<VideoFrame> frames, std::shared_ptr<FrameBudget> budget,
                                          Millis stall) {
    std::optional<VideoFrame> frame;
    bool stalled = false;
    {
        GuardedFrameStream guarded(*stream, *budget, stall);
        frame = co_await net::read_video_frame(guarded);
        stalled = guarded.stalled();
    }
    // Dropping the stream tells the peer to stop sending what is left.
    stream.reset();
    if (stalled) co_return false;
    // Full or closed: dropped, as the newest frame is the one worth showing next.
    if (frame) (void)frames.try_send(std::move(*frame));
    co_return true;
}

}  // namespace kestavon::session

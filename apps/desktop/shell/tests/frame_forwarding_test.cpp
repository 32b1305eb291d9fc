// The task that carries a controller session's video to its window, on its
// own: a frame queue made as the session makes it, and a recording channel.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "session/video_frame.h"
#include "shell/frame_forwarding.h"
#include "shell/frame_packet.h"
#include "support/shell/recording_shell.h"

namespace kestavon::desktop {
namespace {

using namespace std::chrono_literals;

// A frame whose payload names its sequence; `owner` keeps the payload alive,
// so a test can see when the task let it go.
session::VideoFrame numbered_frame(std::uint64_t sequence, std::shared_ptr<const void>* owner = nullptr) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x41});
    const std::string digits = std::to_string(sequence);
    bytes->insert(bytes->end(), digits.begin(), digits.end());
    session::VideoFrame f;
    f.payload = rt::SharedBytes(bytes, bytes->data(), bytes->size());
    if (owner) *owner = bytes;
    f.sequence = sequence;
    f.width = 1920;
    f.height = 1080;
    f.keyframe = sequence % 4 == 1;
    if (sequence % 2 == 0) f.pointer = session::PointerPosition{0.25f, 0.75f};
    return f;
}

std::uint64_t sequence_of(const std::vector<std::uint8_t>& packet) {
    std::uint64_t sequence = 0;
    if (packet.size() >= kFramePacketHeaderSize) std::memcpy(&sequence, packet.data() + 1, sizeof sequence);
    return sequence;
}

// The session's frame queue, and forward_frames once started on it.
class Forwarding {
public:
    Forwarding() {
        auto [tx, rx] = rt::channel<session::VideoFrame>(session::FRAME_CHANNEL_CAPACITY);
        frames.emplace(std::move(tx));
        receiver_.emplace(std::move(rx));
    }
    ~Forwarding() {
        runtime.stop();
        runtime.join();
    }

    void start() {
        task_.emplace(rt::spawn(
            runtime.executor(),
            [rx = std::move(*receiver_), ch = channel]() mutable {
                return forward_frames(std::move(rx), ch);
            },
            "forward frames"));
        receiver_.reset();
    }
    // Whether the task ended by itself within `limit`.
    bool ends_within(std::chrono::milliseconds limit) {
        auto ended = runtime.block_on(
            [&]() -> asio::awaitable<rt::Result<rt::Result<void, rt::TaskFailure>, rt::Elapsed>> {
                co_return co_await rt::with_timeout(limit, task_->join());
            });
        return ended && *ended && **ended;
    }

    rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
    std::optional<rt::Sender<session::VideoFrame>> frames;
    std::shared_ptr<testsupport::RecordingFrameChannel> channel =
        std::make_shared<testsupport::RecordingFrameChannel>();

private:
    std::optional<rt::Receiver<session::VideoFrame>> receiver_;
    std::optional<rt::TaskHandle<void>> task_;
};

TEST(FrameForwarding, EveryFrameInQueueOrderAlsoThoseStillQueuedWhenTheSessionEnds) {
    {
        // The session ended with a full queue before the task read anything.
        Forwarding f;
        for (std::uint64_t k = 1; k <= session::FRAME_CHANNEL_CAPACITY; ++k) {
            ASSERT_TRUE(f.frames->try_send(numbered_frame(k))) << k;
        }
        const auto ninth = f.frames->try_send(numbered_frame(99));
        ASSERT_FALSE(ninth) << "the only dropping is the queue's own";
        EXPECT_EQ(ninth.error(), rt::SendError::Full);
        f.frames.reset();
        f.start();
        ASSERT_TRUE(f.ends_within(5s));
        const auto packets = f.channel->packets();
        ASSERT_EQ(packets.size(), session::FRAME_CHANNEL_CAPACITY);
        for (std::uint64_t k = 1; k <= packets.size(); ++k) {
            EXPECT_EQ(packets[k - 1], frame_packet(numbered_frame(k))) << "packet " << k;
        }
    }
    {
        // Frames sent while the task runs, faster than one at a time: each
        // leaves once, in the order it was queued, and the end of the session
        // ends the task after the last of them.
        Forwarding f;
        f.start();
        constexpr std::uint64_t kFrames = 300;
        (void)f.runtime.block_on([&]() -> asio::awaitable<void> {
            for (std::uint64_t k = 1; k <= kFrames; ++k) {
                auto frame = numbered_frame(k);
                const auto sent = co_await f.frames->send(std::move(frame));
                EXPECT_TRUE(sent) << k;
            }
        });
        f.frames.reset();
        ASSERT_TRUE(f.ends_within(5s));
        const auto packets = f.channel->packets();
        ASSERT_EQ(packets.size(), kFrames);
        for (std::uint64_t k = 1; k <= kFrames; ++k) {
            ASSERT_EQ(sequence_of(packets[k - 1]), k) << "out of order";
        }
        EXPECT_EQ(packets[41], frame_packet(numbered_frame(42)));
        EXPECT_EQ(f.channel->send_attempts(), kFrames);
    }
}

TEST(FrameForwarding, AFailedSendEndsTheTaskWithoutRetryAndTheQueueHasNoReaderAfterwards) {
    Forwarding f;
    f.start();
    ASSERT_TRUE(f.frames->try_send(numbered_frame(1)));
    ASSERT_TRUE(f.frames->try_send(numbered_frame(2)));
    ASSERT_TRUE(f.channel->wait_for_packets(2, 5s));

    f.channel->fail_sends();
    std::shared_ptr<const void> owner;
    ASSERT_TRUE(f.frames->try_send(numbered_frame(3, &owner)));
    const std::weak_ptr<const void> payload = owner;
    owner.reset();
    // The session runs on (its sender lives); the task ends by itself.
    ASSERT_TRUE(f.ends_within(5s));
    EXPECT_EQ(f.channel->send_attempts(), 3u) << "the failed packet is not sent again";
    const auto packets = f.channel->packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(sequence_of(packets[0]), 1u);
    EXPECT_EQ(sequence_of(packets[1]), 2u);
    EXPECT_TRUE(payload.expired()) << "the frame whose send failed was released";

    // Nobody reads the queue any more: the session's later frames are
    // refused at once instead of piling up.
    const auto later = f.frames->try_send(numbered_frame(4));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), rt::SendError::Closed);
    EXPECT_TRUE(f.frames->is_closed());
}

}  // namespace
}  // namespace kestavon::desktop

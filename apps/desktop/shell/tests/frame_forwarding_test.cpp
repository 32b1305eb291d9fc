// The task that carries a controller session's video to its window, on its
// own: a frame queue made as the session makes it, and a recording channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/virtual_clock.h"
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

    void start(ForwardingContext forwarding = {}) {
        task_.emplace(rt::spawn(
            runtime.executor(),
            [rx = std::move(*receiver_), ch = channel, forwarding = std::move(forwarding)]() mutable {
                return forward_frames(std::move(rx), ch, std::move(forwarding));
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
        // The first frame goes alone: a queue found full at the hand-over
        // gives only its newest keyframe (that case is tested on its own),
        // and a loaded machine may start the task late.
        Forwarding f;
        f.start();
        constexpr std::uint64_t kFrames = 300;
        ASSERT_TRUE(f.frames->try_send(numbered_frame(1)));
        ASSERT_TRUE(f.channel->wait_for_packets(1, 10s));
        (void)f.runtime.block_on([&]() -> asio::awaitable<void> {
            for (std::uint64_t k = 2; k <= kFrames; ++k) {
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

// A frame numbered `sequence`, a keyframe or not.
session::VideoFrame frame_of(std::uint64_t sequence, bool keyframe) {
    auto f = numbered_frame(sequence);
    f.keyframe = keyframe;
    return f;
}

TEST(KeyframeGate, SendsWhatThePageCanDecodeAndAsksForTheKeyframeToGoOnWith) {
    struct In {
        std::uint64_t sequence;
        bool keyframe;
        int at_ms;
    };
    struct Case {
        const char* name;
        std::vector<In> frames;
        std::string sent;   // the sequences sent, space-separated
        std::string asked;  // the sequences at which a keyframe was asked for
    };
    const std::vector<Case> cases = {
        {"a stream from its keyframe", {{1, true, 0}, {2, false, 33}, {3, false, 66}}, "1 2 3", ""},
        {"deltas before the first keyframe",
         {{5, false, 0}, {6, false, 33}, {7, true, 66}, {8, false, 99}},
         "7 8",
         "5"},
        {"a gap: what follows it waits for a keyframe",
         {{1, true, 0}, {2, false, 33}, {4, false, 66}, {5, false, 99}, {6, true, 132}, {7, false, 165}},
         "1 2 6 7",
         "4"},
        {"overtaken on the way: the late one breaks the chain for good",
         {{1, true, 0}, {2, false, 33}, {4, false, 66}, {3, false, 67}, {5, false, 99}, {6, true, 132}},
         "1 2 6",
         "4"},
        {"a late copy of a frame already sent is only dropped",
         {{1, true, 0}, {2, false, 33}, {3, false, 66}, {2, false, 67}, {4, false, 99}},
         "1 2 3 4",
         ""},
        {"an older keyframe after a newer one is only dropped",
         {{5, true, 0}, {6, false, 33}, {3, true, 34}, {7, false, 66}},
         "5 6 7",
         ""},
        {"a keyframe numbered 1 is a new count",
         {{1, true, 0}, {2, false, 33}, {3, false, 66}, {1, true, 99}, {2, false, 132}},
         "1 2 3 1 2",
         ""},
        {"asked again while no keyframe came",
         {{1, true, 0}, {3, false, 33}, {4, false, 400}, {5, false, 533}, {6, false, 600}, {7, true, 1100}},
         "1 7",
         "3 5"},
        {"a gap in a new count after a restart",
         {{9, true, 0}, {10, false, 33}, {1, true, 66}, {3, false, 99}, {4, true, 700}},
         "9 10 1 4",
         "3"},
    };
    for (const auto& c : cases) {
        KeyframeGate gate(ForwardingTimings{std::chrono::milliseconds(500)});
        const rt::Clock::time_point start{};
        std::string sent, asked;
        auto add = [](std::string& to, std::uint64_t n) {
            to += (to.empty() ? "" : " ") + std::to_string(n);
        };
        for (const auto& f : c.frames) {
            const auto step = gate.next(f.sequence, f.keyframe, start + std::chrono::milliseconds(f.at_ms));
            if (step.send) add(sent, f.sequence);
            if (step.ask_keyframe) add(asked, f.sequence);
            EXPECT_FALSE(step.send && step.ask_keyframe) << c.name << ": frame " << f.sequence;
        }
        EXPECT_EQ(sent, c.sent) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

// The hand-over of a full queue of a running session: only its newest
// keyframe goes, the keyframe to go on with is asked for at once, and
// neither the stale deltas queued nor those after the gap the queue's
// dropping left reach the page.
TEST(FrameForwarding, AFullQueueAtTheHandOverGivesItsNewestKeyframeAndAsksForTheNextAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> keyframes;  // of the eight queued
        std::vector<std::uint64_t> sent;
    };
    const std::vector<Case> cases = {
        {"one keyframe, first", {1}, {1, 13, 14}},
        {"two keyframes", {1, 5}, {5, 13, 14}},
        {"none: only what follows the asked one", {}, {13, 14}},
    };
    for (const auto& c : cases) {
        Forwarding f;
        for (std::uint64_t k = 1; k <= session::FRAME_CHANNEL_CAPACITY; ++k) {
            const bool key = std::find(c.keyframes.begin(), c.keyframes.end(), k) != c.keyframes.end();
            ASSERT_TRUE(f.frames->try_send(frame_of(k, key))) << k;
        }
        // Dropped by the full queue, as the session's reception drops it.
        ASSERT_FALSE(f.frames->try_send(frame_of(9, false)));

        auto asks = std::make_shared<std::atomic<int>>(0);
        auto [asked_tx, asked_rx] = rt::channel<int>(16);
        auto asked = std::make_shared<rt::Sender<int>>(std::move(asked_tx));
        auto clock = std::make_shared<rt::VirtualClock>();
        ForwardingContext forwarding;
        forwarding.ask_keyframe = [asks, asked]() -> asio::awaitable<void> {
            asks->fetch_add(1);
            (void)asked->try_send(1);
            co_return;
        };
        forwarding.timings.clock = clock;
        f.start(std::move(forwarding));
        (void)f.runtime.block_on([&]() -> asio::awaitable<void> {
            // The ask comes before any frame after the gap arrived.
            auto first = co_await rt::with_timeout(5s, asked_rx.receive());
            EXPECT_TRUE(first.ok()) << c.name;
            clock->advance(40ms);
            for (std::uint64_t k = 10; k <= 12; ++k) EXPECT_TRUE(co_await f.frames->send(frame_of(k, false)));
            EXPECT_TRUE(co_await f.frames->send(frame_of(13, true)));
            EXPECT_TRUE(co_await f.frames->send(frame_of(14, false)));
        });
        f.frames.reset();
        ASSERT_TRUE(f.ends_within(5s)) << c.name;
        std::vector<std::uint64_t> sequences;
        for (const auto& p : f.channel->packets()) sequences.push_back(sequence_of(p));
        EXPECT_EQ(sequences, c.sent) << c.name;
        EXPECT_EQ(asks->load(), 1) << c.name << ": the gap came within the request interval of the first ask";
    }
}

TEST(FrameForwarding, AQueueWithRoomLeftAtTheHandOverAsksForNothing) {
    Forwarding f;
    for (std::uint64_t k = 1; k < session::FRAME_CHANNEL_CAPACITY; ++k)
        ASSERT_TRUE(f.frames->try_send(frame_of(k, k == 1))) << k;
    auto asks = std::make_shared<std::atomic<int>>(0);
    ForwardingContext forwarding;
    forwarding.ask_keyframe = [asks]() -> asio::awaitable<void> {
        asks->fetch_add(1);
        co_return;
    };
    f.start(std::move(forwarding));
    f.frames.reset();
    ASSERT_TRUE(f.ends_within(5s));
    EXPECT_EQ(f.channel->packets().size(), session::FRAME_CHANNEL_CAPACITY - 1);
    EXPECT_EQ(asks->load(), 0);
}

}  // namespace
}  // namespace kestavon::desktop

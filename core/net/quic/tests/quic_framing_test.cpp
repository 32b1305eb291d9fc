// Control frames and video frames over real QUIC: the framing and video frame
// stream code on our streams.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <condition_variable>
#include <mutex>

#include "net/connect/peer_connection.h"
#include "net/framing/framed.h"
#include "net/framing/video_stream.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::loopback_of;
using testsupport::QuicTestBed;

// Joins two endpoints by one real connection before each test: out is the dialling side's end of
// it, in the accepting side's.
class QuicFraming : public ::testing::Test {
protected:
    void SetUp() override {
        a = bed.endpoint(a_key);
        b = bed.endpoint(b_key);
        auto connect = [&]() -> asio::awaitable<bool> {
            // Both sides have to run at the same time, since neither can complete the handshake
            // alone. The accepted value has two layers, an optional around a result, so both are
            // checked before it is unwrapped.
            auto [d, acc] = co_await (dial(a, loopback_of(*b), b_key.public_key()) && accept_connection(b));
            if (!d || !acc || !*acc) co_return false;
            out = std::move(*d);
            in = std::move(**acc);
            co_return true;
        };
        // A fatal failure in SetUp keeps the test body from running, so the tests may use out and
        // in unchecked.
        ASSERT_TRUE(bed.run(connect()));
    }
    // Declared first and so destroyed last, after the connections and endpoints that run on it.
    QuicTestBed bed;
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> a, b;
    PeerConnection out, in;
};

TEST_F(QuicFraming, ControlMessagesCrossABidirectionalStreamInOrder) {
    constexpr int kPings = 300;
    // The 16 bytes left free are for the message's own encoding around the text.
    const std::string big(MAX_FRAME_LEN - 16, 'k');  // close to the frame limit
    auto controller = [&]() -> asio::awaitable<bool> {
        auto s = co_await open_bi_stream(out.connection);
        if (!s) co_return false;
        for (int i = 0; i < kPings; ++i) {
            protocol::ControlMessage m;
            m.mutable_ping()->set_seq(static_cast<std::uint64_t>(i));
            if (!co_await write_control_message(*s, m)) co_return false;
        }
        protocol::ControlMessage clip;
        clip.mutable_clipboard_text()->set_text(big);
        if (!co_await write_control_message(*s, clip)) co_return false;
        auto reply = co_await read_control_message(*s);
        // The pong carries the last sequence number the other side read, 299, so it also proves
        // that all pings got there.
        co_return reply && reply->has_pong() && reply->pong().seq() == kPings - 1;
    };
    auto controlled = [&]() -> asio::awaitable<bool> {
        auto s = co_await accept_bi_stream(in.connection);
        if (!s) co_return false;
        std::uint64_t last = 0;
        for (int i = 0; i < kPings; ++i) {
            auto m = co_await read_control_message(*s);
            // Each ping has to carry the loop's index, so a lost, repeated or swapped one fails at
            // once.
            if (!m || !m->has_ping() || m->ping().seq() != static_cast<std::uint64_t>(i)) co_return false;
            last = m->ping().seq();
        }
        auto clip = co_await read_control_message(*s);
        if (!clip || clip->clipboard_text().text() != big) co_return false;
        protocol::ControlMessage pong;
        pong.mutable_pong()->set_seq(last);
        if (!co_await write_control_message(*s, pong)) co_return false;
        (void)s->send_half().finish();
        co_return true;
    };
    auto both = [&]() -> asio::awaitable<std::tuple<bool, bool>> {
        co_return co_await (controller() && controlled());
    };
    auto [sent, received] = bed.run(both());
    EXPECT_TRUE(sent);
    EXPECT_TRUE(received);
}

TEST_F(QuicFraming, VideoFramesOnOneStreamEachArriveIntact) {
    constexpr int kFrames = 240;
    // Frame 0 has 600,000 bytes, frame 1 has 2,137, and frame 219 wraps round to 2,003 (219 * 137
    // = 30,003). The indices stay below 256, so every frame is filled with a byte value of its own
    // and a mixed-up payload shows.
    auto payload_of = [](int i) {
        // Keyframes are large, the rest small, as an encoder's output is.
        const std::size_t n = i % 60 == 0 ? 600'000 : 2'000 + static_cast<std::size_t>(i) * 137 % 30'000;
        std::vector<std::uint8_t> v(n, static_cast<std::uint8_t>(i));
        v[0] = 0;
        v[1] = 0;
        v[2] = 1;
        return rt::SharedBytes(std::move(v));
    };
    // Guards got, which the detached tasks' callbacks fill while the test waits for it.
    std::mutex mu;
    std::condition_variable arrived;
    std::vector<VideoFrame> got;
    auto receiver = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kFrames; ++i) {
            auto s = co_await accept_uni_stream(in.connection);
            if (!s) co_return;
            // A task for each stream lets the loop go on accepting while a large frame is still
            // being read. As the tasks are detached, the receiver's end does not mean that the
            // frames are complete.
            asio::co_spawn(co_await asio::this_coro::executor,
                           receive_video_frame(std::move(*s),
                                               [&](VideoFrame&& f) {
                                                   std::lock_guard lk(mu);
                                                   got.push_back(std::move(f));
                                                   arrived.notify_all();
                                               }),
                           asio::detached);
        }
    };
    auto sender = [&]() -> asio::awaitable<void> {
        // One builder for all frames, because the sequence numbers checked below run on from one
        // header to the next.
        FrameHeaderBuilder headers;
        for (int i = 0; i < kFrames; ++i) {
            EncodedFrame frame{payload_of(i), 1920, 1080, i % 60 == 0};
            auto header = headers.build(frame, 0, PointerPosition{0.25f, 0.5f}, 1'700'000'000'000ull + i);
            auto s = co_await open_uni_stream(out.connection);
            if (!s) co_return;
            co_await write_video_frame(**s, header, frame.access_unit);
            (void)(*s)->finish();
        }
    };
    auto both = [&]() -> asio::awaitable<void> { co_await (sender() && receiver()); };
    bed.run(both(), 30s);
    // Each frame is read by a task of its own, which may still be at it.
    std::unique_lock lk(mu);
    // Returns at once if all frames are in already. On a timeout the size check below reports it.
    arrived.wait_for(lk, 20s, [&] { return got.size() == static_cast<std::size_t>(kFrames); });
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
    // Streams finish independently, so a small frame can overtake a keyframe; sorting puts frame i
    // back at index i.
    std::sort(got.begin(), got.end(), [](const auto& x, const auto& y) { return x.sequence < y.sequence; });
    for (int i = 0; i < kFrames; ++i) {
        const VideoFrame& f = got[static_cast<std::size_t>(i)];
        // Sequence numbers start at 1, the loop at 0.
        EXPECT_EQ(f.sequence, static_cast<std::uint64_t>(i + 1));
        EXPECT_EQ(f.payload, payload_of(i)) << i;
        EXPECT_EQ(f.keyframe, i % 60 == 0);
        EXPECT_EQ(f.width, 1920u);
        EXPECT_EQ(f.captured_at_ms, 1'700'000'000'000ull + static_cast<std::uint64_t>(i));
        ASSERT_TRUE(f.pointer);
        EXPECT_EQ(*f.pointer, (PointerPosition{0.25f, 0.5f}));
    }
}

}  // namespace
}  // namespace kestavon::net

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/logging.h"
#include "session/tests/controller_fixture.h"
#include "session/video_reception.h"
#include "support/general/co_eventually.h"
#include "support/net/memory_stream.h"

namespace kestavon::session {
namespace {

using namespace testing;
using protocol::FrameHeader;
using testsupport::run;

std::vector<std::uint8_t> with_length(std::uint32_t announced, std::vector<std::uint8_t> rest) {
    std::vector<std::uint8_t> s(4 + rest.size());
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(announced >> (8 * i));
    std::copy(rest.begin(), rest.end(), s.begin() + 4);
    return s;
}

std::vector<std::uint8_t> stream_of(const FrameHeader& h, std::size_t payload_len) {
    const auto header = protocol::encode(h);
    std::vector<std::uint8_t> rest(header.begin(), header.end());
    for (std::size_t i = 0; i < payload_len; ++i) rest.push_back(static_cast<std::uint8_t>(i * 7));
    return with_length(static_cast<std::uint32_t>(header.size()), std::move(rest));
}

FrameHeader header(std::uint64_t sequence, std::uint32_t payload_bytes) {
    FrameHeader h;
    h.set_sequence(sequence);
    h.set_payload_bytes(payload_bytes);
    h.set_codec(1);
    return h;
}

// A well-formed stream of exactly `total` bytes.
std::vector<std::uint8_t> stream_of_total(std::size_t total) {
    FrameHeader h = header(8, 0);
    for (int i = 0; i < 3; ++i) h.set_payload_bytes(static_cast<std::uint32_t>(total - 4 - h.ByteSizeLong()));
    auto s = stream_of(h, total - 4 - h.ByteSizeLong());
    EXPECT_EQ(s.size(), total);
    return s;
}

constexpr std::uint64_t kMarker = 777'777;

// Sends `bytes` as one frame stream, then a well-formed marker frame, and
// returns what the frame channel gave besides the marker. Streams are read
// side by side, so the marker may overtake a long stream: a frame that is
// expected is waited for, and for one that is not the wait after the marker
// grows with the stream's length.
asio::awaitable<std::vector<VideoFrame>> frames_for(ScriptedControlledPeer& peer,
                                                    rt::Receiver<VideoFrame>& frames,
                                                    std::vector<std::uint8_t> bytes, bool expected) {
    std::vector<VideoFrame> got;
    const auto settle = 30ms + std::chrono::milliseconds(bytes.size() / 50'000);
    if (!(co_await peer.send_video_stream(std::move(bytes), true)).ok()) co_return got;
    // A head start for the stream on the real connection, so that it is
    // mostly read before the marker; nothing says when it is, and the
    // settle below covers a stream that is slower still.
    co_await rt::sleep_for(20ms);
    (void)co_await peer.send_video_stream(stream_of(header(kMarker, 2), 2), true);
    bool marker = false;
    while (!marker || (expected && got.empty())) {
        auto f = co_await rt::with_timeout(5s, frames.receive());
        if (!f.ok() || !*f) {
            ADD_FAILURE() << (marker ? "the expected frame never came" : "the marker frame never came");
            co_return got;
        }
        if ((**f).sequence == kMarker)
            marker = true;
        else
            got.push_back(std::move(**f));
    }
    // A frame the reception wrongly took may still be on its way.
    co_await rt::sleep_for(settle);
    while (auto more = frames.try_receive()) got.push_back(std::move(*more));
    co_return got;
}

struct ReceptionCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> stream;
    // Checks the one frame that is to arrive; none: the stream is dropped.
    std::function<void(const VideoFrame&)> check;
};

void run_cases(const std::vector<ReceptionCase>& cases) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        auto o = co_await open_against(std::move(config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        for (const auto& c : cases) {
            auto got = co_await frames_for(*o.link.peer, o.result->frames, c.stream(), c.check != nullptr);
            if (!c.check) {
                EXPECT_TRUE(got.empty()) << c.name << ": " << got.size() << " frames";
                continue;
            }
            EXPECT_EQ(got.size(), 1u) << c.name;
            if (got.size() == 1) c.check(got[0]);
        }
        co_await end_session(o);
    });
}

TEST(VideoReception, WhichStreamsBecomeFrames) {
    FrameHeader full = header(42, 5);
    full.set_monitor(1);
    full.mutable_captured_at()->set_unix_millis(1'700'000'000'999);
    full.set_keyframe(true);
    full.set_width(1280);
    full.set_height(720);
    full.mutable_cursor()->set_visible(true);
    full.mutable_cursor()->set_x(0.25f);
    full.mutable_cursor()->set_y(0.75f);
    full.mutable_cursor()->set_shape_png("png");
    full.mutable_cursor()->set_hotspot_x(3);
    FrameHeader hidden = header(5, 0);
    hidden.mutable_cursor()->set_visible(false);
    hidden.mutable_cursor()->set_x(0.5f);
    hidden.mutable_cursor()->set_y(0.5f);
    FrameHeader no_time = header(6, 0);
    // A header of exactly 1,048,577 bytes that would decode.
    FrameHeader huge = header(7, 0);
    huge.mutable_cursor()->set_shape_png(std::string(1'048'577 - 20, 'p'));
    while (huge.ByteSizeLong() < 1'048'577) huge.mutable_cursor()->mutable_shape_png()->push_back('p');
    ASSERT_EQ(huge.ByteSizeLong(), 1'048'577u);

    const std::vector<ReceptionCase> cases = {
        {"empty stream", [] { return std::vector<std::uint8_t>(); }, nullptr},
        {"three bytes",
         [] {
             return std::vector<std::uint8_t>{0, 0, 0};
         },
         nullptr},
        {"four bytes with header length 0", [] { return with_length(0, {}); },
         [](const VideoFrame& f) {
             EXPECT_EQ(f.sequence, 0u);
             EXPECT_EQ(f.width, 0u);
             EXPECT_EQ(f.height, 0u);
             EXPECT_FALSE(f.pointer.has_value());
             EXPECT_TRUE(f.payload.empty());
             EXPECT_EQ(f.captured_at_ms, 0u);
         }},
        {"header length 1 with nothing after it", [] { return with_length(1, {}); }, nullptr},
        {"header length 1,048,577 with the header after it", [&] { return stream_of(huge, 0); }, nullptr},
        {"header length beyond the stream",
         [] {
             return with_length(9, {0x08, 0x01});
         },
         nullptr},
        {"header length equal to the rest, payload_bytes 0",
         [] {
             auto s = stream_of(header(3, 0), 0);
             return s;
         },
         [](const VideoFrame& f) {
             EXPECT_EQ(f.sequence, 3u);
             EXPECT_TRUE(f.payload.empty());
         }},
        {"header length equal to the rest, payload_bytes 5", [] { return stream_of(header(3, 5), 0); },
         nullptr},
        {"payload one byte short", [] { return stream_of(header(4, 100), 99); }, nullptr},
        {"payload one byte long", [] { return stream_of(header(4, 100), 101); }, nullptr},
        {"header that does not decode",
         [] {
             return with_length(2, {0x0e, 0x00, 0xab});
         },
         nullptr},
        {"invisible cursor", [&] { return stream_of(hidden, 0); },
         [](const VideoFrame& f) { EXPECT_FALSE(f.pointer.has_value()); }},
        {"no capture time", [&] { return stream_of(no_time, 0); },
         [](const VideoFrame& f) { EXPECT_EQ(f.captured_at_ms, 0u); }},
        {"a payload of 2 MB", [] { return stream_of(header(9, 2'000'000), 2'000'000); },
         [](const VideoFrame& f) { EXPECT_EQ(f.payload.size(), 2'000'000u); }},
        {"every field", [&] { return stream_of(full, 5); },
         [](const VideoFrame& f) {
             EXPECT_EQ(f.sequence, 42u);
             EXPECT_EQ(f.monitor, 1u);
             EXPECT_EQ(f.captured_at_ms, 1'700'000'000'999u);
             EXPECT_TRUE(f.keyframe);
             EXPECT_EQ(f.width, 1280u);
             EXPECT_EQ(f.height, 720u);
             EXPECT_EQ(f.pointer, (PointerPosition{0.25f, 0.75f}));
             EXPECT_EQ(std::vector<std::uint8_t>(f.payload.span().begin(), f.payload.span().end()),
                       (std::vector<std::uint8_t>{0, 7, 14, 21, 28}));
         }},
    };
    run_cases(cases);
}

// The length limit, on an in-memory stream: 16 MiB over QUIC takes seconds
// under the sanitizers, and the limit is the reader's, not the transport's.
TEST(VideoReception, LongestStreamTaken) {
    rt::Runtime runtime({2, 1});
    auto body = [&]() -> asio::awaitable<void> {
        for (const std::size_t total : {std::size_t{16'781'312}, std::size_t{16'781'313}}) {
            auto pipe = testsupport::MemoryPipe::create();
            auto recv = pipe->recv_half();
            pipe->push(stream_of_total(total));
            pipe->finish();
            auto [tx, rx] = rt::channel<VideoFrame>(FRAME_CHANNEL_CAPACITY);
            auto budget = std::make_shared<FrameBudget>(Timings{}.video_buffer_bytes);
            co_await receive_video_frame(std::move(recv), tx, budget, Timings{}.video_stall);
            EXPECT_EQ(rx.try_receive().ok(), total == 16'781'312) << total;
        }
    };
    // The limit only guards against a hang: twice 16 MiB through the reader
    // take their time under the sanitizers on a loaded machine.
    run(runtime, body, 120s);
}

TEST(VideoReception, OnlyAWrongPayloadLengthIsLogged) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto log = rt::logger("kestavon_session::controller");
    log->sinks().push_back(sink);
    const auto level = log->level();
    log->set_level(spdlog::level::debug);
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        auto o = co_await open_against(std::move(config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        (void)co_await frames_for(*o.link.peer, o.result->frames, stream_of(header(4, 100), 99), false);
        (void)co_await frames_for(*o.link.peer, o.result->frames, stream_of(header(4, 100), 101), false);
        const std::vector<std::uint8_t> undecodable = with_length(2, {0x0e, 0x00, 0xab});
        (void)co_await frames_for(*o.link.peer, o.result->frames, undecodable, false);
        const std::vector<std::uint8_t> too_short = {0, 0};
        (void)co_await frames_for(*o.link.peer, o.result->frames, too_short, false);
        co_await end_session(o);
    });
    log->set_level(level);
    log->sinks().pop_back();
    std::vector<std::string> frame_lines;
    for (const auto& line : sink->last_formatted())
        if (line.find("Frame") != std::string::npos) frame_lines.push_back(line);
    ASSERT_EQ(frame_lines.size(), 2u);
    EXPECT_NE(frame_lines[0].find("[debug] Frame-Länge passt nicht expected=100 got=99"), std::string::npos)
        << frame_lines[0];
    EXPECT_NE(frame_lines[1].find("[debug] Frame-Länge passt nicht expected=100 got=101"), std::string::npos)
        << frame_lines[1];
}

// A consumer that takes nothing holds at most 8 frames; every further frame
// is dropped, without holding up reception, until it takes one.
TEST(VideoReception, AStalledConsumerHoldsEightAndTheRestIsDropped) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        auto o = co_await open_against(std::move(config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        auto& frames = o.result->frames;
        for (std::uint64_t seq = 1; seq <= 12; ++seq)
            CO_ASSERT_TRUE(
                (co_await o.link.peer->send_video_stream(stream_of(header(seq, 1000), 1000), true)).ok());
        CO_ASSERT_TRUE(co_await testsupport::co_eventually([&] { return frames.size() >= 8; }, 5s));
        // Nothing says when the other four have been read from the real
        // connection and dropped: it is given 100 ms for them (a frame
        // still on its way would take the place meant for the next one).
        co_await rt::sleep_for(100ms);
        CO_ASSERT_EQ(frames.size(), 8u);

        CO_ASSERT_TRUE(frames.try_receive().ok());
        CO_ASSERT_TRUE((co_await o.link.peer->send_video_stream(stream_of(header(13, 10), 10), true)).ok());
        CO_ASSERT_TRUE(co_await testsupport::co_eventually([&] { return frames.size() >= 8; }, 5s));
        std::vector<std::uint64_t> held;
        while (auto f = frames.try_receive()) held.push_back(f->sequence);
        EXPECT_EQ(held.size(), 8u);
        EXPECT_NE(std::find(held.begin(), held.end(), 13u), held.end());
        co_await end_session(o);
    });
}

// Frames are not put in order here: a stream that completes first is queued
// first, whatever its sequence.
TEST(VideoReception, OverlappingStreamsQueueInTheOrderTheyComplete) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        auto o = co_await open_against(std::move(config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        auto& peer = *o.link.peer;
        auto first = stream_of(header(1, 5000), 5000);
        std::vector<std::uint8_t> head(first.begin(), first.begin() + 100),
            tail(first.begin() + 100, first.end());
        CO_ASSERT_TRUE((co_await peer.send_video_stream(std::move(head), false)).ok());
        CO_ASSERT_TRUE((co_await peer.send_video_stream(stream_of(header(2, 10), 10), true)).ok());
        auto a = co_await rt::with_timeout(5s, o.result->frames.receive());
        CO_ASSERT_TRUE(a.ok() && *a);
        EXPECT_EQ((**a).sequence, 2u);
        CO_ASSERT_TRUE((co_await peer.continue_video_stream(std::move(tail), true)).ok());
        auto b = co_await rt::with_timeout(5s, o.result->frames.receive());
        CO_ASSERT_TRUE(b.ok() && *b);
        EXPECT_EQ((**b).sequence, 1u);
        co_await end_session(o);
    });
}

// The connection ends while a frame is half read: that frame is dropped and
// the channel ends once the last reader has.
TEST(VideoReception, ChannelEndsWithTheConnectionAndAHalfReadFrameIsDropped) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto config = peer_config(approval_script());
        auto o = co_await open_against(std::move(config), std::nullopt, Timings{}, 32);
        CO_ASSERT_TRUE(o.result.ok());
        auto& peer = *o.link.peer;
        auto frame = stream_of(header(1, 5000), 5000);
        frame.resize(200);
        CO_ASSERT_TRUE((co_await peer.send_video_stream(std::move(frame), false)).ok());
        // The real connection is given 30 ms to bring the head to a reader
        // before it ends; nothing observable says a reader holds it.
        co_await rt::sleep_for(30ms);
        peer.close_connection("weg");
        auto end = co_await rt::with_timeout(5s, o.result->frames.receive());
        CO_ASSERT_TRUE(end.ok());
        EXPECT_FALSE(end->has_value());
        co_await end_session(o);
    });
}

// The head of a frame stream whose header claims `payload_bytes`, with
// `sent` of them: a stream that never comes to its end.
std::vector<std::uint8_t> unfinished(std::uint64_t sequence, std::uint32_t payload_bytes, std::size_t sent) {
    return stream_of(header(sequence, payload_bytes), sent);
}

// More frame streams than the old eight readers, all left open: each is
// read at once, so a frame sent after them arrives while they still stand,
// and so do they once they come to their end.
TEST(VideoReception, EveryStreamThePeerMayOpenIsReadAtOnce) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        Timings timings;
        timings.video_stall = 60s;  // nothing here may run out of time
        auto o = co_await open_against(peer_config(approval_script()), std::nullopt, timings, 32);
        CO_ASSERT_TRUE(o.result.ok());
        auto& peer = *o.link.peer;
        constexpr std::uint64_t kOpen = 40;
        for (std::uint64_t i = 1; i <= kOpen; ++i)
            CO_ASSERT_TRUE((co_await peer.send_video_stream(unfinished(i, 1000, 500), false)).ok());
        CO_ASSERT_TRUE((co_await peer.send_video_stream(stream_of(header(kMarker, 2), 2), true)).ok());
        auto marker = co_await rt::with_timeout(10s, o.result->frames.receive());
        CO_ASSERT_TRUE(marker.ok() && *marker);
        EXPECT_EQ((**marker).sequence, kMarker);

        // The last one opened comes to its end and arrives too.
        auto rest = unfinished(kOpen, 1000, 1000);
        rest.erase(rest.begin(), rest.end() - 500);
        CO_ASSERT_TRUE((co_await peer.continue_video_stream(std::move(rest), true)).ok());
        auto last = co_await rt::with_timeout(10s, o.result->frames.receive());
        CO_ASSERT_TRUE(last.ok() && *last);
        EXPECT_EQ((**last).sequence, kOpen);
        co_await end_session(o);
    });
}

// A peer that opens 100 streams, each claiming close to 16 MiB and never
// finishing one: each stalls and is dropped, the controller holds only what
// arrived, and the session's later frames come.
TEST(VideoReception, UnfinishedStreamsGiveWayToLaterFrames) {
    rt::Runtime runtime({4, 1});
    auto body = [&]() -> asio::awaitable<void> {
        Timings timings;
        timings.video_stall = 150ms;
        auto o = co_await open_against(peer_config(approval_script()), std::nullopt, timings, 32);
        CO_ASSERT_TRUE(o.result.ok());
        auto& peer = *o.link.peer;
        for (std::uint64_t i = 1; i <= 100; ++i) {
            // A write may fail once the controller has dropped the stream.
            (void)co_await peer.send_video_stream(unfinished(i, 16'700'000, 64 * 1024), false);
        }
        // Streams still waiting may end up in time; a frame sent now arrives
        // once they have, so the marker is sent again until one comes.
        bool arrived = false;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!arrived && std::chrono::steady_clock::now() < until) {
            CO_ASSERT_TRUE((co_await peer.send_video_stream(stream_of(header(kMarker, 2), 2), true)).ok());
            auto f = co_await rt::with_timeout(1s, o.result->frames.receive());
            CO_ASSERT_TRUE(!f.ok() || f->has_value());
            arrived = f.ok() && (**f).sequence == kMarker;
        }
        EXPECT_TRUE(arrived);
        co_await end_session(o);
    };
    // The limit only guards against a hang: 100 streams of 64 KiB each and
    // their ends take their time under the sanitizers on a loaded machine.
    run(runtime, body, 60s);
}

}  // namespace
}  // namespace kestavon::session

// Frame streams are held to bytes and to progress, not to a count or to a
// deadline: the readers of a session share a budget of bytes, the oldest
// reading on when it is full, and a frame that keeps arriving, however
// slowly, is read to its end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/task.h"
#include "session/frame_budget.h"
#include "session/tests/controller_fixture.h"
#include "session/video_reception.h"
#include "support/general/co_eventually.h"
#include "support/net/delay_proxy.h"
#include "support/net/memory_stream.h"

namespace kestavon::session {
namespace {

using namespace testing;
using testsupport::co_eventually;
using testsupport::run;

// A whole frame stream whose payload is `payload` bytes.
std::vector<std::uint8_t> frame_stream(std::uint64_t sequence, std::size_t payload, bool keyframe = false) {
    protocol::FrameHeader h;
    h.set_sequence(sequence);
    h.set_payload_bytes(static_cast<std::uint32_t>(payload));
    h.set_keyframe(keyframe);
    h.set_codec(1);
    const auto header = protocol::encode(h);
    std::vector<std::uint8_t> s(4);
    for (int i = 0; i < 4; ++i) s[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    s.insert(s.end(), header.begin(), header.end());
    for (std::size_t i = 0; i < payload; ++i) s.push_back(static_cast<std::uint8_t>(i * 13));
    return s;
}

// Four readers of frames of 80 KB under a budget of 100 KB, each read
// returning at most 16 KB: the budget stops the later readers, never the
// oldest, and once the streams end every frame comes and every byte is
// given back. Without the budget the readers would hold all 320 KB.
TEST(FrameBudget, LaterReadersWaitAndTheOldestReadsOn) {
    constexpr std::size_t kLimit = 100'000;
    constexpr std::size_t kRead = 16 * 1024;
    constexpr std::size_t kPayload = 80'000;
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto budget = std::make_shared<FrameBudget>(kLimit);
        auto [tx, rx] = rt::channel<VideoFrame>(FRAME_CHANNEL_CAPACITY);
        std::vector<std::shared_ptr<testsupport::MemoryPipe>> pipes;
        std::vector<rt::TaskHandle<bool>> readers;
        for (std::uint64_t i = 0; i < 4; ++i) {
            auto pipe = testsupport::MemoryPipe::create();
            pipe->limit_reads({kRead});
            pipe->push(frame_stream(i + 1, kPayload));
            pipes.push_back(pipe);
            // One after another, so that the first is the oldest reader.
            const std::size_t before = pipe->reads();
            readers.push_back(rt::spawn(
                ex,
                [recv = pipe->recv_half(), tx, budget]() mutable {
                    return receive_video_frame(std::move(recv), tx, budget, 60s);
                },
                "reader"));
            CO_ASSERT_TRUE(
                co_await co_eventually([&] { return pipe->reads() > before || budget->held() >= kLimit; }, 5s));
        }
        // The oldest reads its whole stream although the budget is full.
        CO_ASSERT_TRUE(co_await co_eventually([&] { return pipes[0]->unread().empty(); }, 5s));
        CO_ASSERT_TRUE(co_await co_eventually([&] { return budget->held() >= kLimit; }, 5s));
        const std::size_t whole = frame_stream(1, kPayload).size();
        std::size_t unread = 0;
        for (const auto& p : pipes) unread += p->unread().size();
        EXPECT_GT(unread, 0u) << "no reader waited for room";
        EXPECT_LE(budget->held(), kLimit + whole + 3 * kRead);

        for (const auto& p : pipes) p->finish();
        std::vector<std::uint64_t> got;
        for (auto& r : readers) {
            auto done = co_await rt::with_timeout(10s, r.join());
            CO_ASSERT_TRUE(done.ok() && done->ok());
            EXPECT_TRUE(**done);
        }
        while (auto f = rx.try_receive()) got.push_back(f->sequence);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(budget->held(), 0u);
        EXPECT_LE(budget->peak(), kLimit + whole + 3 * kRead);
    });
}

// A reader that waits for room waits no longer than the stall limit: it is
// dropped (false) and gives back what it read; the oldest is not held up.
TEST(FrameBudget, AReaderThatFindsNoRoomStallsOut) {
    rt::Runtime runtime({4, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto budget = std::make_shared<FrameBudget>(1000);
        auto [tx, rx] = rt::channel<VideoFrame>(FRAME_CHANNEL_CAPACITY);
        // The oldest reader, whose stream sends its first 2000 bytes and then nothing.
        auto oldest_pipe = testsupport::MemoryPipe::create();
        oldest_pipe->push(std::vector<std::uint8_t>(2000, 1));
        const auto ex = co_await asio::this_coro::executor;
        auto oldest = rt::spawn(
            ex,
            [recv = oldest_pipe->recv_half(), tx, budget]() mutable {
                return receive_video_frame(std::move(recv), tx, budget, 60s);
            },
            "oldest");
        // Counted in the budget, not merely taken off the pipe: the reader
        // adds what it read only after the read completes.
        CO_ASSERT_TRUE(co_await co_eventually([&] { return budget->held() == 2000u; }, 5s));
        auto later = testsupport::MemoryPipe::create();
        later->push(frame_stream(2, 10));
        later->finish();
        EXPECT_FALSE(co_await receive_video_frame(later->recv_half(), tx, budget, 200ms));
        EXPECT_FALSE(rx.try_receive().ok());
        EXPECT_EQ(budget->held(), 2000u);
        oldest_pipe->finish();
        auto done = co_await rt::with_timeout(5s, oldest.join());
        CO_ASSERT_TRUE(done.ok() && done->ok());
        EXPECT_EQ(budget->held(), 0u);
    });
}

// A reader leaving wakes every waiting one; a woken reader that still finds
// the budget full waits again instead of reading. Here the oldest holds
// twice the limit and a reader that held nothing leaves: the waiting one
// stays put until the oldest is done.
TEST(FrameBudget, AReaderWokenWithoutRoomWaitsAgain) {
    rt::Runtime runtime({1, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto budget = std::make_shared<FrameBudget>(1000);
        const auto oldest = budget->join();
        budget->add(2000);
        const auto waiting = budget->join();
        const auto passing = budget->join();
        auto let_in = std::make_shared<bool>(false);
        auto waiter = rt::spawn(
            ex,
            [budget, waiting, let_in]() -> asio::awaitable<void> {
                co_await budget->room(waiting);
                *let_in = true;
            },
            "waiter");
        // On the one thread, each turn below runs after what the previous
        // ones posted: the waiter has parked, then been woken and looked.
        auto turns = [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
        };
        co_await turns();
        budget->leave(passing, 0);
        co_await turns();
        EXPECT_FALSE(*let_in) << "let in with the budget still full";
        budget->leave(oldest, 2000);
        auto done = co_await rt::with_timeout(5s, waiter.join());
        CO_ASSERT_TRUE(done.ok() && done->ok());
        EXPECT_TRUE(*let_in);
        EXPECT_EQ(budget->held(), 0u);
    });
}

// A keyframe far larger than a slow link carries within the stall limit
// (here 96 KB at 32 KB/s, three times the limit) is shown, as long as its
// bytes keep coming; a frame sent after it comes too.
TEST(VideoReceptionOnASlowLink, AKeyframeThatTakesLongerThanTheStallLimitArrives) {
    rt::Runtime runtime({4, 1});
    run(
        runtime,
        [&]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            auto peer = ScriptedControlledPeer::start(ex, peer_config(approval_script()));
            CO_ASSERT_TRUE(peer.ok());
            auto path = testsupport::DelayProxy::start(runtime.io_context(), (*peer)->address(), 10ms);
            path->set_rate(32 * 1024);

            Link link;
            link.peer = *peer;
            asio::ip::udp::socket socket(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            net::Timings transport;
            transport.close_grace = 300ms;
            auto endpoint = net::make_endpoint(std::move(socket), link.key, transport);
            CO_ASSERT_TRUE(endpoint.ok());
            link.endpoint = *endpoint;
            auto dialled = co_await net::dial(link.endpoint, path->address(), link.peer->public_key());
            CO_ASSERT_TRUE(dialled.ok());
            link.connection.emplace(std::move(*dialled));

            Timings timings;
            timings.video_stall = 1s;
            auto [events_tx, events_rx] = rt::channel<SessionEvent>(32);
            auto opened =
                co_await open_controller_session(*link.connection, link.key.public_key(), own_device(),
                                                 std::nullopt, std::move(events_tx), timings);
            CO_ASSERT_TRUE(opened.ok());
            Opening o{std::move(link), std::move(events_rx), std::move(opened)};

            CO_ASSERT_TRUE(
                (co_await o.link.peer->send_video_stream(frame_stream(1, 96 * 1024, true), true)).ok());
            CO_ASSERT_TRUE((co_await o.link.peer->send_video_stream(frame_stream(2, 100), true)).ok());
            std::vector<std::uint64_t> got;
            while (got.size() < 2) {
                auto f = co_await rt::with_timeout(15s, o.result->frames.receive());
                if (!f.ok() || !*f) break;
                got.push_back((**f).sequence);
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 2}));
            co_await end_session(o);
            path->stop();
        },
        30s);
}

}  // namespace
}  // namespace kestavon::session

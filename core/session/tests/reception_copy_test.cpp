// Counts what the program allocates while one frame is received: the frame's
// payload must be a view of the bytes read, not a second copy of them. The
// counting operator new is the reason this test has a program of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/decode.h"
#include "session/video_reception.h"
#include "support/general/co_assert.h"
#include "support/general/run.h"
#include "support/net/memory_stream.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<std::size_t> allocated{0};

void* counted(std::size_t n) {
    if (counting.load(std::memory_order_relaxed)) allocated.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
    return counted(n);
}
void* operator new[](std::size_t n) {
    return counted(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kestavon::session {
namespace {

using testsupport::run;

TEST(VideoReceptionCopies, APayloadIsAViewOfTheBytesRead) {
    constexpr std::size_t kPayload = 4 * 1024 * 1024;
    protocol::FrameHeader h;
    h.set_sequence(9);
    h.set_payload_bytes(kPayload);
    const auto header = protocol::encode(h);
    std::vector<std::uint8_t> stream = {static_cast<std::uint8_t>(header.size()), 0, 0, 0};
    stream.insert(stream.end(), header.begin(), header.end());
    for (std::size_t i = 0; i < kPayload; ++i) stream.push_back(static_cast<std::uint8_t>(i));

    rt::Runtime runtime({1, 1});
    run(runtime, [&]() -> asio::awaitable<void> {
        auto pipe = testsupport::MemoryPipe::create();
        auto recv = pipe->recv_half();
        pipe->push(stream);
        pipe->finish();
        auto [tx, rx] = rt::channel<VideoFrame>(8);
        auto budget = std::make_shared<FrameBudget>(Timings{}.video_buffer_bytes);
        counting = true;
        co_await receive_video_frame(std::move(recv), tx, budget, Timings{}.video_stall);
        counting = false;
        auto frame = rx.try_receive();
        CO_ASSERT_TRUE(frame.ok());
        CO_ASSERT_EQ(frame->payload.size(), kPayload);
        EXPECT_TRUE(
            std::equal(frame->payload.span().begin(), frame->payload.span().end(), stream.end() - kPayload));
        // One buffer for the stream (and a first small one); a copy of the
        // payload would add another 4 MiB.
        EXPECT_LT(allocated.load(), stream.size() + kPayload / 4) << allocated.load() << " bytes allocated";
    });
}

}  // namespace
}  // namespace kestavon::session

#include "net/quic/engine/stream_buffers.h"
#include "net/quic/engine/stream_state.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kestavon::net::quic {
namespace {

std::vector<std::uint8_t> sequence(std::size_t n, std::uint8_t start = 0) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(ByteQueue, ReadsBackInOrderAcrossChunksAndReleases) {
    ByteQueue q;
    std::vector<std::uint8_t> all;
    for (std::size_t n : {1u, 1200u, 40000u, 3u, 70000u}) {
        auto part = sequence(n, static_cast<std::uint8_t>(all.size()));
        q.append(part.data(), part.size());
        all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_EQ(q.size(), all.size());
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(777);
    while (!q.empty()) {
        const std::size_t n = q.read(buf);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(out, all);
    EXPECT_EQ(q.read(buf), 0u);
    auto more = sequence(10);
    q.append(more.data(), more.size());
    EXPECT_EQ(q.clear(), 10u);
    EXPECT_TRUE(q.empty());
}

TEST(SendQueue, HandsOutUnsentBytesAndReleasesAcknowledgedChunks) {
    SendQueue q;
    q.push(rt::SharedBytes(sequence(100)));
    q.push(rt::SharedBytes(sequence(50, 100)));
    q.push(rt::SharedBytes());  // nothing to keep
    q.push(rt::SharedBytes(sequence(30, 150)));
    EXPECT_EQ(q.unsent_size(), 180u);

    ngtcp2_vec v[4];
    ASSERT_EQ(q.unsent(v, 4), 3u);
    EXPECT_EQ(v[0].len, 100u);
    q.advance(120);  // into the second chunk
    ASSERT_EQ(q.unsent(v, 4), 2u);
    EXPECT_EQ(v[0].len, 30u);
    EXPECT_EQ(v[0].base[0], 120);
    EXPECT_EQ(q.unsent(v, 1), 1u);

    EXPECT_EQ(q.acknowledge_to(100), 100u);  // the first chunk goes
    EXPECT_EQ(q.acknowledge_to(90), 0u);     // old acknowledgements change nothing
    ASSERT_EQ(q.unsent(v, 4), 2u);
    EXPECT_EQ(v[0].base[0], 120);
    EXPECT_EQ(q.unacknowledged(), 80u);

    q.advance(60);
    EXPECT_EQ(q.unsent_size(), 0u);
    EXPECT_EQ(q.unsent(v, 4), 0u);
    EXPECT_EQ(q.clear(), 80u);
    EXPECT_EQ(q.unacknowledged(), 0u);
    q.push(rt::SharedBytes(sequence(5)));
    EXPECT_EQ(q.unsent_size(), 5u);
    EXPECT_EQ(q.written(), 185u);
}

TEST(StreamState, IsHandedOverOnceNothingWaitsInOurSide) {
    // What the congestion controller let out (advance) and what the peer
    // acknowledged, step by step; acknowledgements do not matter, what is
    // still unsent does, and a FIN not yet given to the transport waits too.
    struct Step {
        std::size_t write = 0;  // bytes the application writes
        std::uint64_t advance = 0;
        std::uint64_t ack_to = 0;
        bool finish = false;
        bool fin_sent = false;
        std::uint64_t unsent;
        bool handed_over;
    };
    const Step steps[] = {
        {.unsent = 0, .handed_over = true},  // nothing written yet
        {.write = 30'000, .unsent = 30'000, .handed_over = false},
        {.advance = 12'000, .unsent = 18'000, .handed_over = false},  // one window's worth out
        {.ack_to = 12'000, .unsent = 18'000, .handed_over = false},   // acknowledged, the rest still here
        {.advance = 18'000, .unsent = 0, .handed_over = true},
        {.finish = true, .unsent = 0, .handed_over = false},  // the FIN waits for the transport
        {.fin_sent = true, .unsent = 0, .handed_over = true},
    };
    StreamState s(0);
    std::uint64_t acked = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        const Step& st = steps[i];
        if (st.write) s.tx.push(rt::SharedBytes(sequence(st.write)));
        if (st.advance) s.tx.advance(st.advance);
        if (st.ack_to) acked += s.tx.acknowledge_to(st.ack_to);
        if (st.finish) s.send = SendPhase::Finishing;
        if (st.fin_sent) s.send = SendPhase::FinSent;
        EXPECT_EQ(s.tx.unsent_size(), st.unsent);
        EXPECT_EQ(s.handed_over(), st.handed_over);
    }
    EXPECT_EQ(acked, 12'000u);
    // A stream the peer stopped sends nothing more: nothing waits.
    StreamState stopped(4);
    stopped.tx.push(rt::SharedBytes(sequence(100)));
    stopped.send = SendPhase::StoppedByPeer;
    EXPECT_TRUE(stopped.handed_over());
}

}  // namespace
}  // namespace kestavon::net::quic

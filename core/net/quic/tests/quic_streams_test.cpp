// Streams over real QUIC on loopback: order, integrity, credit and the
// stream limit on real sockets. What depends on a path's delay and rate runs
// on simulated paths in quic_sim_streams_test.cpp.

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "net/connect/peer_connection.h"
#include "support/net/quic_test_bed.h"
#include "stream_bytes.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::loopback_of;
using testsupport::QuicTestBed;

// Both ends of one connection, so that a test can drive the two sides from a single coroutine.
struct Pair {
    PeerConnection out;  // dialled
    PeerConnection in;   // accepted
};

asio::awaitable<Pair> connect_pair(std::shared_ptr<DeviceEndpoint> a, std::shared_ptr<DeviceEndpoint> b,
                                   identity::PublicKey b_key) {
    // Both halves have to run together, because the dial completes only while the other endpoint
    // answers its handshake. The accept result has two layers, failure and then an empty value, so
    // both are tested before the double dereference.
    auto [d, acc] = co_await (dial(a, loopback_of(*b), b_key) && accept_connection(b));
    if (!d || !acc || !*acc) throw std::runtime_error("connect failed");
    co_return Pair{std::move(*d), std::move(**acc)};
}

using testing::pattern;
using testing::read_all;


// Each test gets two fresh endpoints with new keys and one live connection. Members are destroyed
// in reverse order, so the pair and the endpoints go before the bed that ran them.
class QuicStreams : public ::testing::Test {
protected:
    void SetUp() override {
        a = bed.endpoint(a_key);
        b = bed.endpoint(b_key);
        pair = bed.run(connect_pair(a, b, b_key.public_key()));
    }
    QuicTestBed bed;
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> a, b;
    Pair pair;
};

TEST_F(QuicStreams, ManyOneFrameUniStreamsArriveIntactInOrder) {
    // Sender and reader run side by side: at the limit the sender can go on only as the reader
    // takes streams off. The reader checks the stream it accepts as number i against size and
    // pattern i, so swapped streams lower the count just as damaged bytes do. Stream 21, for
    // example, has 100 + 20517 % 20000 = 617 bytes.
    constexpr std::uint32_t kStreams = 1500;  // well past the peer's limit of open ones
    auto run = [&]() -> asio::awaitable<std::uint32_t> {
        co_return co_await (testing::send_one_frame_streams(pair.out, kStreams) &&
                            testing::intact_one_frame_streams(pair.in, kStreams));
    };
    // (That the streams' state is freed afterwards is seen on a simulated
    // path, where the last acknowledgement's arrival is known.)
    EXPECT_EQ(bed.run(run(), 60s), kStreams);
}

TEST_F(QuicStreams, BidiStreamEchoesAndBulkDataPassesEveryWindow) {
    // 24 MB: past the 1.25 MB stream window and the connection window, so both
    // must be extended as the reader consumes.
    const auto payload = pattern(24 * 1024 * 1024, 99);
    auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto s = co_await pair.out.connection->open_bi();
        if (!s) throw std::runtime_error("open");
        // Writes 24 pieces of 1 MiB, each suspending while credit is short. The min keeps a last,
        // shorter piece inside the payload if the size is changed.
        for (std::size_t off = 0; off < payload.size(); off += 1 << 20)
            if (!co_await s->send->write_all(
                    payload.slice(off, std::min<std::size_t>(1 << 20, payload.size() - off))))
                throw std::runtime_error("write");
        (void)s->send->finish();
        // The server replies only after reading to the end of the stream, so without the finish
        // before this read both sides would wait for each other.
        auto back = co_await read_all(*s->recv, 64);
        co_return back ? *back : std::vector<std::uint8_t>{};
    };
    auto server = [&]() -> asio::awaitable<bool> {
        auto s = co_await pair.in.connection->accept_bi();
        if (!s) co_return false;
        // The limit is the exact payload size, so even one surplus byte makes the read fail and
        // the result false.
        auto data = co_await read_all(*s->recv, payload.size());
        const bool same = data && rt::SharedBytes(std::move(*data)) == payload;
        co_await s->send->write_all(rt::SharedBytes::copy_of(same ? "same" : "diff"));
        (void)s->send->finish();
        co_return same;
    };
    auto run = [&]() -> asio::awaitable<std::tuple<std::vector<std::uint8_t>, bool>> {
        // The results come back in operand order: the client's reply first, then the server's
        // verdict.
        co_return co_await (client() && server());
    };
    auto [reply, same] = bed.run(run(), 30s);
    EXPECT_TRUE(same);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "same");
}

TEST_F(QuicStreams, OpeningWaitsForThePeersStreamLimit) {
    auto run = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        // Keeps the streams alive and unfinished, so that each goes on holding its slot.
        std::vector<std::unique_ptr<QuicSendStream>> open;
        // The count comes from the opener's configuration, while the limit that binds is the one
        // the peer grants. The test relies on the bed setting up both endpoints alike.
        for (std::uint64_t i = 0; i < a->transport().max_concurrent_uni_streams; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            // The byte makes the stream visible to the peer, which can then accept it below.
            co_await (*s)->write_all(rt::SharedBytes::copy_of("x"));
            open.push_back(std::move(*s));
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        // Whichever finishes first wins and the other is cancelled. Index 1 means that the timer
        // ran out while the open was still waiting.
        auto blocked = co_await (open_uni_stream(pair.out.connection) || t.async_wait(asio::use_awaitable));
        const bool waited = blocked.index() == 1;
        // One stream ends and is read: its slot comes back to the opener.
        (void)open.front()->finish();
        auto in = co_await accept_uni_stream(pair.in.connection);
        co_await read_all(**in, 10);
        in->reset();
        asio::steady_timer t2(co_await asio::this_coro::executor, 5s);
        auto freed = co_await (open_uni_stream(pair.out.connection) || t2.async_wait(asio::use_awaitable));
        // The index is tested first because std::get would throw if the timer had won.
        co_return std::pair{waited, freed.index() == 0 && std::get<0>(freed).ok()};
    };
    auto [waited, freed] = bed.run(run());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(freed);
}

TEST_F(QuicStreams, StreamOperationsFailOnceThePeerClosed) {
    auto run = [&]() -> asio::awaitable<
                         std::pair<rt::Result<std::unique_ptr<QuicSendStream>, NetError>, ConnectionError>> {
        close_connection(pair.in.connection, "session end");
        // Waits until this side has learned of the close. Opening a stream sooner could still
        // succeed and make the test depend on timing.
        auto why = co_await pair.out.connection->closed();
        co_return std::pair{co_await open_uni_stream(pair.out.connection), why};
    };
    auto [opened, why] = bed.run(run());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Verbindung beendet: von der Gegenstelle beendet (Sitzung beendet)");
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    // The side that closed the connection itself must also get an error here, not wait for a
    // stream that cannot come.
    auto accepted = bed.run(accept_uni_stream(pair.in.connection));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind(), NetError::Kind::ConnectionLost);
}

}  // namespace
}  // namespace kestavon::net

// Streams over real QUIC on loopback: order, integrity, credit, cancellation,
// resets and the bound on what a peer can make us buffer.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "net/connect/peer_connection.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::loopback_of;
using testsupport::QuicTestBed;

struct Pair {
    PeerConnection out;  // dialled
    PeerConnection in;   // accepted
};

asio::awaitable<Pair> connect_pair(std::shared_ptr<DeviceEndpoint> a, std::shared_ptr<DeviceEndpoint> b,
                                   identity::PublicKey b_key) {
    auto [d, acc] = co_await (dial(a, loopback_of(*b), b_key) && accept_connection(b));
    if (!d || !acc || !*acc) throw std::runtime_error("connect failed");
    co_return Pair{std::move(*d), std::move(**acc)};
}

rt::SharedBytes pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return rt::SharedBytes(std::move(v));
}

// Reads a stream to its end, failing above `limit` bytes.
asio::awaitable<rt::Result<std::vector<std::uint8_t>, StreamFailure>> read_all(RecvStream& s,
                                                                               std::size_t limit) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        auto n = co_await s.read_some(buf);
        if (!n) co_return rt::err(std::move(n).error());
        if (*n == 0) co_return out;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        if (out.size() > limit)
            co_return rt::err(StreamFailure{StreamFailure::Kind::ClosedStream, 0, "too long"});
    }
}

std::size_t stream_count(const std::shared_ptr<QuicConnection>& c) {
    quic::Locked lk(c->core().guard());
    return c->state().stream_count();
}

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

TEST_F(QuicStreams, ManyOneFrameUniStreamsArriveIntactInOrderAndFreeTheirState) {
    constexpr std::uint32_t kStreams = 1500;  // well past the peer's limit of open ones
    auto sender = [&]() -> asio::awaitable<void> {
        for (std::uint32_t i = 0; i < kStreams; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            if (!s) throw std::runtime_error(s.error().message());
            auto w = co_await (*s)->write_all(pattern(100 + (i * 977) % 20000, i));
            if (!w) throw std::runtime_error(w.error().write_description());
            (void)(*s)->finish();
        }
    };
    auto receiver = [&]() -> asio::awaitable<std::uint32_t> {
        std::uint32_t good = 0;
        for (std::uint32_t i = 0; i < kStreams; ++i) {
            auto s = co_await accept_uni_stream(pair.in.connection);
            if (!s) throw std::runtime_error(s.error().message());
            auto data = co_await read_all(**s, 1 << 20);
            if (data && rt::SharedBytes(std::move(*data)) == pattern(100 + (i * 977) % 20000, i)) ++good;
        }
        co_return good;
    };
    auto run = [&]() -> asio::awaitable<std::uint32_t> { co_return co_await (sender() && receiver()); };
    EXPECT_EQ(bed.run(run(), 60s), kStreams);
    // Everything was read and released: no stream state is left behind.
    for (int i = 0; i < 100 && (stream_count(pair.in.connection) + stream_count(pair.out.connection)) > 0;
         ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stream_count(pair.in.connection), 0u);
    EXPECT_EQ(stream_count(pair.out.connection), 0u);
}

TEST_F(QuicStreams, BidiStreamEchoesAndBulkDataPassesEveryWindow) {
    // 24 MB: past the 1.25 MB stream window and the connection window, so both
    // must be extended as the reader consumes.
    const auto payload = pattern(24 * 1024 * 1024, 99);
    auto client = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        auto s = co_await pair.out.connection->open_bi();
        if (!s) throw std::runtime_error("open");
        for (std::size_t off = 0; off < payload.size(); off += 1 << 20)
            if (!co_await s->send->write_all(
                    payload.slice(off, std::min<std::size_t>(1 << 20, payload.size() - off))))
                throw std::runtime_error("write");
        (void)s->send->finish();
        auto back = co_await read_all(*s->recv, 64);
        co_return back ? *back : std::vector<std::uint8_t>{};
    };
    auto server = [&]() -> asio::awaitable<bool> {
        auto s = co_await pair.in.connection->accept_bi();
        if (!s) co_return false;
        auto data = co_await read_all(*s->recv, payload.size());
        const bool same = data && rt::SharedBytes(std::move(*data)) == payload;
        co_await s->send->write_all(rt::SharedBytes::copy_of(same ? "same" : "diff"));
        (void)s->send->finish();
        co_return same;
    };
    auto run = [&]() -> asio::awaitable<std::tuple<std::vector<std::uint8_t>, bool>> {
        co_return co_await (client() && server());
    };
    auto [reply, same] = bed.run(run(), 30s);
    EXPECT_TRUE(same);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "same");
}

TEST_F(QuicStreams, CancelledReadLosesNothing) {
    auto run = [&]() -> asio::awaitable<std::string> {
        auto out = co_await open_uni_stream(pair.out.connection);
        co_await (*out)->write_all(rt::SharedBytes::copy_of("first "));
        auto in = co_await accept_uni_stream(pair.in.connection);
        std::vector<std::uint8_t> buf(6);
        auto n = co_await (*in)->read_some(buf);  // "first "
        std::string got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        // Nothing more has been sent: this read is abandoned by the time limit.
        for (int i = 0; i < 3; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
            auto r = co_await ((*in)->read_some(buf) || t.async_wait(asio::use_awaitable));
            if (r.index() == 0) throw std::runtime_error("read did not wait");
        }
        co_await (*out)->write_all(rt::SharedBytes::copy_of("second and last"));
        (void)(*out)->finish();
        auto rest = co_await read_all(**in, 1000);
        got.append(rest->begin(), rest->end());
        co_return got;
    };
    EXPECT_EQ(bed.run(run()), "first second and last");
}

TEST_F(QuicStreams, ResetAndStopReachThePeer) {
    auto run = [&]() -> asio::awaitable<std::pair<StreamFailure, StreamFailure>> {
        auto out = co_await open_uni_stream(pair.out.connection);
        co_await (*out)->write_all(pattern(1000, 1));
        auto in = co_await accept_uni_stream(pair.in.connection);
        (*out)->reset(7);
        auto r = co_await read_all(**in, 1 << 20);
        StreamFailure reset = r ? StreamFailure{} : r.error();

        auto out2 = co_await open_uni_stream(pair.out.connection);
        co_await (*out2)->write_all(pattern(10, 2));
        auto in2 = co_await accept_uni_stream(pair.in.connection);
        (*in2)->stop(9);
        StreamFailure stopped{};
        for (int i = 0; i < 200; ++i) {
            auto w = co_await (*out2)->write_all(pattern(1000, 3));
            if (!w) {
                stopped = w.error();
                break;
            }
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::pair{reset, stopped};
    };
    auto [reset, stopped] = bed.run(run());
    EXPECT_EQ(reset.kind, StreamFailure::Kind::Reset);
    EXPECT_EQ(reset.code, 7u);
    EXPECT_EQ(reset.read_description(), "Stream von der Gegenstelle abgebrochen (Code 7)");
    EXPECT_EQ(stopped.kind, StreamFailure::Kind::Stopped);
    EXPECT_EQ(stopped.code, 9u);
}

TEST_F(QuicStreams, OpeningWaitsForThePeersStreamLimit) {
    auto run = [&]() -> asio::awaitable<std::pair<bool, bool>> {
        std::vector<std::unique_ptr<QuicSendStream>> open;
        for (std::uint64_t i = 0; i < a->transport().max_concurrent_uni_streams; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            co_await (*s)->write_all(rt::SharedBytes::copy_of("x"));
            open.push_back(std::move(*s));
        }
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        auto blocked = co_await (open_uni_stream(pair.out.connection) || t.async_wait(asio::use_awaitable));
        const bool waited = blocked.index() == 1;
        // One stream ends and is read: its slot comes back to the opener.
        (void)open.front()->finish();
        auto in = co_await accept_uni_stream(pair.in.connection);
        co_await read_all(**in, 10);
        in->reset();
        asio::steady_timer t2(co_await asio::this_coro::executor, 5s);
        auto freed = co_await (open_uni_stream(pair.out.connection) || t2.async_wait(asio::use_awaitable));
        co_return std::pair{waited, freed.index() == 0 && std::get<0>(freed).ok()};
    };
    auto [waited, freed] = bed.run(run());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(freed);
}

TEST_F(QuicStreams, UnreadVideoBytesStayBoundedByTheReceiveWindow) {
    // A peer that opens the most streams it may and fills each with a frame
    // while nobody reads: what we buffer stays within the receive window.
    constexpr std::size_t kFrame = 1'000'000;
    auto flood = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            if (!s) co_return;
            if (!co_await (*s)->write_all(pattern(kFrame, i))) co_return;
            (void)(*s)->finish();
        }
    };
    asio::co_spawn(bed.io(), flood(), asio::detached);
    std::size_t buffered = 0;
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        quic::Locked lk(pair.in.connection->core().guard());
        buffered = std::max(buffered, pair.in.connection->state().buffered_bytes());
    }
    const std::size_t window = a->transport().receive_window;
    // Fewer open streams than frames: their credit may bound it before the window does.
    const std::size_t reachable =
        std::min<std::size_t>(window, a->transport().max_concurrent_uni_streams *
                                          std::min(kFrame, a->transport().stream_receive_window));
    EXPECT_GT(buffered, reachable / 2);  // the flood did arrive ...
    EXPECT_LE(buffered, window);         // ... but no more than the window
    // Reading releases the credit and the rest comes through intact.
    auto drain = [&]() -> asio::awaitable<int> {
        int good = 0;
        for (int i = 0; i < 100; ++i) {
            auto s = co_await accept_uni_stream(pair.in.connection);
            auto d = co_await read_all(**s, kFrame);
            if (d && rt::SharedBytes(std::move(*d)) == pattern(kFrame, i)) ++good;
        }
        co_return good;
    };
    EXPECT_EQ(bed.run(drain(), 30s), 100);
}

TEST_F(QuicStreams, ControlDataOvertakesQueuedBulkData) {
    // 8 MB of bulk data written at once wait in our side for the congestion
    // window; a message written after them on a stream of normal priority
    // still goes first, so the peer has read little bulk data when it comes.
    constexpr std::size_t kBulk = 8 * 1024 * 1024;
    std::size_t bulk_read = 0;
    std::optional<std::size_t> bulk_read_at_message;
    auto sender = [&]() -> asio::awaitable<void> {
        auto control = co_await pair.out.connection->open_bi();
        if (!control) throw std::runtime_error("open control");
        auto bulk = co_await open_uni_stream(pair.out.connection);
        if (!bulk) throw std::runtime_error("open bulk");
        (*bulk)->mark_bulk();
        // One write: it is all with our side at once, and the message right
        // behind it, before much of it can have left.
        if (!co_await (*bulk)->write_all(pattern(kBulk, 7))) throw std::runtime_error("write bulk");
        (void)(*bulk)->finish();
        if (!co_await control->send->write_all(rt::SharedBytes::copy_of("pong")))
            throw std::runtime_error("write control");
        (void)control->send->finish();
        auto done = co_await (*bulk)->handed_over();
        if (!done) throw std::runtime_error("bulk not handed over");
    };
    auto control_reader = [&]() -> asio::awaitable<void> {
        auto s = co_await pair.in.connection->accept_bi();
        if (!s) throw std::runtime_error("accept control");
        auto m = co_await read_all(*s->recv, 64);
        if (m && std::string(m->begin(), m->end()) == "pong") bulk_read_at_message = bulk_read;
    };
    auto bulk_reader = [&]() -> asio::awaitable<void> {
        auto s = co_await accept_uni_stream(pair.in.connection);
        if (!s) throw std::runtime_error("accept bulk");
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
            auto n = co_await (*s)->read_some(buf);
            if (!n || *n == 0) co_return;
            bulk_read += *n;
        }
    };
    auto run = [&]() -> asio::awaitable<void> { co_await (sender() && control_reader() && bulk_reader()); };
    bed.run(run(), 30s);
    ASSERT_TRUE(bulk_read_at_message.has_value());
    EXPECT_LT(*bulk_read_at_message, kBulk / 2) << "bulk bytes read before the message";
    EXPECT_EQ(bulk_read, kBulk);
}

TEST_F(QuicStreams, HandedOverWaitsUntilTheDataLeftOurSide) {
    // The peer reads nothing: past its stream window (1.25 MB) our data has
    // to wait in our side, and so does handed_over; once the peer reads, the
    // data leaves and handed_over returns. A finished stream whose last bytes
    // went out counts as handed over too.
    constexpr std::size_t kData = 3 * 1024 * 1024;
    std::unique_ptr<QuicSendStream> sending;
    auto write = [&]() -> asio::awaitable<void> {
        auto s = co_await open_uni_stream(pair.out.connection);
        if (!s) throw std::runtime_error("open");
        sending = std::move(*s);
        if (!co_await sending->write_all(pattern(kData, 3))) throw std::runtime_error("write");
        (void)sending->finish();
    };
    bed.run(write());
    auto wait_briefly = [&]() -> asio::awaitable<bool> {
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        auto r = co_await (sending->handed_over() || t.async_wait(asio::use_awaitable));
        co_return r.index() == 0;
    };
    EXPECT_FALSE(bed.run(wait_briefly()));
    auto read_and_wait = [&]() -> asio::awaitable<bool> {
        auto reader = [&]() -> asio::awaitable<std::size_t> {
            auto s = co_await accept_uni_stream(pair.in.connection);
            if (!s) co_return 0;
            auto d = co_await read_all(**s, kData);
            co_return d ? d->size() : 0;
        };
        auto [got, handed] = co_await (reader() && sending->handed_over());
        co_return got == kData && handed.ok();
    };
    EXPECT_TRUE(bed.run(read_and_wait(), 30s));
    EXPECT_TRUE(bed.run(sending->handed_over(), 5s).ok());
}

TEST_F(QuicStreams, StreamOperationsFailOnceThePeerClosed) {
    auto run = [&]() -> asio::awaitable<
                         std::pair<rt::Result<std::unique_ptr<QuicSendStream>, NetError>, ConnectionError>> {
        close_connection(pair.in.connection, "session end");
        auto why = co_await pair.out.connection->closed();
        co_return std::pair{co_await open_uni_stream(pair.out.connection), why};
    };
    auto [opened, why] = bed.run(run());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Verbindung beendet: von der Gegenstelle beendet (Sitzung beendet)");
    EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
    auto accepted = bed.run(accept_uni_stream(pair.in.connection));
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().kind(), NetError::Kind::ConnectionLost);
}

}  // namespace
}  // namespace kestavon::net

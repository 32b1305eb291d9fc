// Streams between whole endpoints over simulated paths on virtual time:
// what depends on a path's delay and rate (control data overtaking bulk
// data, handed over, the bounds a peer meets, waits that time out) happens
// the same way in every run.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/connect/peer_connection.h"
#include "support/net/sim_link/sim_bed.h"
#include "stream_bytes.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::SimBed;

struct Pair {
    PeerConnection out;  // dialled
    PeerConnection in;   // accepted
};

using testing::pattern;
using testing::read_all;

// Two endpoints over one path shape, connected.
class SimStreams : public ::testing::Test {
protected:
    void connect(testsupport::PathShape shape, Timings timings = {}) {
        bed.network().set_default(shape);
        a = bed.endpoint(1, a_key, timings);
        b = bed.endpoint(2, b_key, timings);
        auto both = [&]() -> asio::awaitable<Pair> {
            auto [d, acc] =
                co_await (dial(a, SimBed::address(2), b_key.public_key()) && accept_connection(b));
            if (!d || !acc || !*acc) throw std::runtime_error("connect failed");
            co_return Pair{std::move(*d), std::move(**acc)};
        };
        pair = vt().run(both(), 10s);
    }
    testsupport::VirtualTime& vt() { return bed.vt(); }
    const rt::Clock& clock() { return *bed.vt().clock(); }

    SimBed bed{21};
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> a, b;
    Pair pair;
};

TEST_F(SimStreams, ManyOneFrameUniStreamsArriveIntactInOrderAndFreeTheirState) {
    connect({.delay = 10ms, .rate_bytes_per_second = 12'500'000});
    constexpr std::uint32_t kStreams = 1500;  // well past the peer's limit of open ones
    auto run = [&]() -> asio::awaitable<std::uint32_t> {
        co_return co_await (testing::send_one_frame_streams(pair.out, kStreams) &&
                            testing::intact_one_frame_streams(pair.in, kStreams));
    };
    EXPECT_EQ(vt().run(run(), 60s), kStreams);
    // Everything was read and released: once the last acknowledgements are
    // in (a round trip or two), no stream state is left behind.
    vt().run_for(200ms);
    EXPECT_EQ(vt().run(pair.in.connection->kept_streams(), 1s), 0u);
    EXPECT_EQ(vt().run(pair.out.connection->kept_streams(), 1s), 0u);
}

TEST_F(SimStreams, UnreadVideoBytesStayBoundedByTheReceiveWindow) {
    // A peer that opens the most streams it may and fills each with a frame
    // while nobody reads: what we buffer stays within the receive window.
    connect({.delay = 10ms, .rate_bytes_per_second = 125'000'000});
    constexpr std::size_t kFrame = 1'000'000;
    // Past the receive window by a few frames, and no more: every byte goes
    // through real encryption, slow under ASan.
    const int kFrames = static_cast<int>(a->transport().receive_window / kFrame) + 4;
    auto flood = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kFrames; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            if (!s) co_return;
            if (!co_await (*s)->write_all(pattern(kFrame, i))) co_return;
            (void)(*s)->finish();
        }
    };
    asio::co_spawn(vt().executor(), flood(), asio::detached);
    // Long enough for every frame at this rate: whatever stops the flood is a
    // window, not the path.
    vt().run_for(2s);
    const std::size_t buffered = vt().run(pair.in.connection->buffered_bytes(), 1s);
    const auto& t = a->transport();
    const std::size_t reachable =
        std::min<std::size_t>(t.receive_window, t.max_concurrent_uni_streams *
                                                    std::min<std::size_t>(kFrame, t.stream_receive_window));
    EXPECT_GE(buffered, reachable * 9 / 10);  // the flood did arrive ...
    EXPECT_LE(buffered, t.receive_window);    // ... but no more than the window
    // Reading releases the credit and the rest comes through intact.
    auto drain = [&]() -> asio::awaitable<int> {
        int good = 0;
        for (int i = 0; i < kFrames; ++i) {
            auto s = co_await accept_uni_stream(pair.in.connection);
            auto d = co_await read_all(**s, kFrame);
            if (d && rt::SharedBytes(std::move(*d)) == pattern(kFrame, i)) ++good;
        }
        co_return good;
    };
    EXPECT_EQ(vt().run(drain(), 60s), kFrames);
}

TEST_F(SimStreams, ControlDataOvertakesQueuedBulkData) {
    // 8 MB of bulk data written at once wait in our side for the congestion
    // window of a 20 Mbit/s path; a message written after them on a stream
    // of normal priority arrives within a round trip or two, long before
    // the bulk data is through (about 3.4 s).
    connect({.delay = 20ms, .rate_bytes_per_second = 2'500'000, .buffer_bytes = 100'000});
    constexpr std::size_t kBulk = 8 * 1024 * 1024;
    std::size_t bulk_read = 0;
    std::optional<std::size_t> bulk_read_at_message;
    rt::Clock::time_point sent_at{}, message_at{}, bulk_done_at{};
    auto sender = [&]() -> asio::awaitable<void> {
        auto control = co_await pair.out.connection->open_bi();
        if (!control) throw std::runtime_error("open control");
        auto bulk = co_await open_uni_stream(pair.out.connection);
        if (!bulk) throw std::runtime_error("open bulk");
        (*bulk)->mark_bulk();
        if (!co_await (*bulk)->write_all(pattern(kBulk, 7))) throw std::runtime_error("write bulk");
        (void)(*bulk)->finish();
        // Some of the bulk data is on its way when the message comes.
        co_await clock().sleep_for(500ms);
        sent_at = clock().now();
        if (!co_await control->send->write_all(rt::SharedBytes::copy_of("pong")))
            throw std::runtime_error("write control");
        (void)control->send->finish();
        if (!co_await (*bulk)->handed_over()) throw std::runtime_error("bulk not handed over");
    };
    auto control_reader = [&]() -> asio::awaitable<void> {
        auto s = co_await pair.in.connection->accept_bi();
        if (!s) throw std::runtime_error("accept control");
        auto m = co_await read_all(*s->recv, 64);
        if (m && std::string(m->begin(), m->end()) == "pong") {
            bulk_read_at_message = bulk_read;
            message_at = clock().now();
        }
    };
    auto bulk_reader = [&]() -> asio::awaitable<void> {
        auto s = co_await accept_uni_stream(pair.in.connection);
        if (!s) throw std::runtime_error("accept bulk");
        std::vector<std::uint8_t> buf(16384);
        for (;;) {
            auto n = co_await (*s)->read_some(buf);
            if (!n || *n == 0) break;
            bulk_read += *n;
        }
        bulk_done_at = clock().now();
    };
    auto run = [&]() -> asio::awaitable<void> { co_await (sender() && control_reader() && bulk_reader()); };
    vt().run(run(), 30s);
    ASSERT_TRUE(bulk_read_at_message.has_value());
    EXPECT_EQ(bulk_read, kBulk);
    EXPECT_LT(*bulk_read_at_message, kBulk / 4) << "bulk bytes read before the message";
    // The bottleneck's buffer holds 40 ms of data in front of it; the message
    // waits behind that and one trip, not behind the rest of the bulk data.
    EXPECT_LT(message_at - sent_at, 200ms);
    EXPECT_GT(bulk_done_at - message_at, 2s);
}

TEST_F(SimStreams, HandedOverWaitsUntilTheDataLeftOurSide) {
    // The peer reads nothing: past its stream window (1.25 MB) our data has
    // to wait in our side, and so does handed_over; once the peer reads, the
    // data leaves and handed_over returns, before all of it has arrived.
    connect({.delay = 20ms, .rate_bytes_per_second = 12'500'000});
    constexpr std::size_t kData = 3 * 1024 * 1024;
    std::unique_ptr<QuicSendStream> sending;
    auto write = [&]() -> asio::awaitable<void> {
        auto s = co_await open_uni_stream(pair.out.connection);
        if (!s) throw std::runtime_error("open");
        sending = std::move(*s);
        if (!co_await sending->write_all(pattern(kData, 3))) throw std::runtime_error("write");
        (void)sending->finish();
    };
    vt().run(write(), 5s);
    auto wait_a_while = [&]() -> asio::awaitable<bool> {
        auto r = co_await (sending->handed_over() || clock().sleep_for(3s));
        co_return r.index() == 0;
    };
    EXPECT_FALSE(vt().run(wait_a_while(), 5s)) << "handed over while the peer's window was closed";
    rt::Clock::time_point handed_at{}, read_at{};
    auto read_and_wait = [&]() -> asio::awaitable<bool> {
        auto reader = [&]() -> asio::awaitable<std::size_t> {
            auto s = co_await accept_uni_stream(pair.in.connection);
            if (!s) co_return 0;
            auto d = co_await read_all(**s, kData);
            read_at = clock().now();
            co_return d ? d->size() : 0;
        };
        auto handed = [&]() -> asio::awaitable<bool> {
            auto r = co_await sending->handed_over();
            handed_at = clock().now();
            co_return r.ok();
        };
        auto [got, ok] = co_await (reader() && handed());
        co_return got == kData&& ok;
    };
    EXPECT_TRUE(vt().run(read_and_wait(), 30s));
    // What was handed over last still had a trip to make.
    EXPECT_LE(handed_at + 20ms, read_at);
    EXPECT_TRUE(vt().run(sending->handed_over(), 1s).ok());
}

TEST_F(SimStreams, UnfinishedStreamsHoldThePeersLimitUntilOneIsStopped) {
    // The opener uses every uni stream the peer allows and finishes none:
    // the next open waits, however long; stopping one gives its place back.
    connect({.delay = 15ms});
    const auto limit = a->transport().max_concurrent_uni_streams;
    std::vector<std::unique_ptr<QuicSendStream>> open;
    std::vector<std::unique_ptr<QuicRecvStream>> in;
    auto fill = [&]() -> asio::awaitable<void> {
        for (std::uint64_t i = 0; i < limit; ++i) {
            auto s = co_await open_uni_stream(pair.out.connection);
            if (!s) throw std::runtime_error("open");
            co_await (*s)->write_all(pattern(20'000, static_cast<std::uint32_t>(i)));
            open.push_back(std::move(*s));
        }
        for (std::uint64_t i = 0; i < limit; ++i) {
            auto s = co_await accept_uni_stream(pair.in.connection);
            if (!s) throw std::runtime_error("accept");
            in.push_back(std::move(*s));
        }
    };
    vt().run(fill(), 10s);
    auto blocked = [&]() -> asio::awaitable<bool> {
        auto r = co_await (open_uni_stream(pair.out.connection) || clock().sleep_for(10s));
        co_return r.index() == 1;
    };
    EXPECT_TRUE(vt().run(blocked(), 15s)) << "an open past the peer's limit";
    EXPECT_FALSE(pair.out.connection->close_reason()) << "keep-alives held the connection";
    EXPECT_LE(vt().run(pair.in.connection->buffered_bytes(), 1s), limit * 20'000);
    in.front()->stop(0);
    in.erase(in.begin());
    auto next = [&]() -> asio::awaitable<bool> {
        auto s = co_await open_uni_stream(pair.out.connection);
        if (!s) co_return false;
        co_await (*s)->write_all(rt::SharedBytes::copy_of("through"));
        (void)(*s)->finish();
        auto r = co_await accept_uni_stream(pair.in.connection);
        if (!r) co_return false;
        auto d = co_await read_all(**r, 100);
        co_return d&& std::string(d->begin(), d->end()) == "through";
    };
    EXPECT_TRUE(vt().run(next(), 1s));
}

TEST_F(SimStreams, CancelledReadLosesNothing) {
    connect({.delay = 10ms});
    auto run = [&]() -> asio::awaitable<std::string> {
        auto out = co_await open_uni_stream(pair.out.connection);
        co_await (*out)->write_all(rt::SharedBytes::copy_of("first "));
        auto in = co_await accept_uni_stream(pair.in.connection);
        std::vector<std::uint8_t> buf(6);
        auto n = co_await (*in)->read_some(buf);  // "first "
        std::string got(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        // Nothing more has been sent: this read is abandoned by the time limit.
        for (int i = 0; i < 3; ++i) {
            auto r = co_await ((*in)->read_some(buf) || clock().sleep_for(50ms));
            if (r.index() == 0) throw std::runtime_error("read did not wait");
        }
        co_await (*out)->write_all(rt::SharedBytes::copy_of("second and last"));
        (void)(*out)->finish();
        auto rest = co_await read_all(**in, 1000);
        got.append(rest->begin(), rest->end());
        co_return got;
    };
    EXPECT_EQ(vt().run(run(), 5s), "first second and last");
}

TEST_F(SimStreams, ResetAndStopReachThePeer) {
    connect({.delay = 10ms});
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
        // The stop takes one way to arrive: writes until then still go.
        StreamFailure stopped{};
        for (int i = 0; i < 100; ++i) {
            auto w = co_await (*out2)->write_all(pattern(1000, 3));
            if (!w) {
                stopped = w.error();
                break;
            }
            co_await clock().sleep_for(5ms);
        }
        co_return std::pair{reset, stopped};
    };
    auto [reset, stopped] = vt().run(run(), 5s);
    EXPECT_EQ(reset.kind, StreamFailure::Kind::Reset);
    EXPECT_EQ(reset.code, 7u);
    EXPECT_EQ(reset.read_description(), "Stream von der Gegenstelle abgebrochen (Code 7)");
    EXPECT_EQ(stopped.kind, StreamFailure::Kind::Stopped);
    EXPECT_EQ(stopped.code, 9u);
}

TEST(SimPathMtu, BulkDataTravelsInTheLargestDatagramsThePathCarries) {
    // A path that loses every datagram above its limit, and the size the
    // data then travels in: the largest probe of the transport's list
    // (1452, 1432, 1400, 1350, 1300, 1250) the path carried, or the 1200
    // every QUIC path must carry when none fits.
    struct Case {
        std::size_t path_limit;
        std::size_t expected;
    };
    for (const Case c : {Case{65'535, 1452}, Case{1400, 1400}, Case{1299, 1250}, Case{1249, 1200}}) {
        SCOPED_TRACE(c.path_limit);
        SimBed bed(7);
        bed.network().set_default({.delay = 5ms, .rate_bytes_per_second = 12'500'000});
        bool measuring = false;
        std::size_t largest = 0;
        bed.network().set_filter(
            [&](const testsupport::Address&, const testsupport::Address&, std::span<const std::uint8_t> d) {
                if (d.size() > c.path_limit) return false;
                if (measuring) largest = std::max(largest, d.size());
                return true;
            });
        const auto a_key = identity::DeviceKey::generate();
        const auto b_key = identity::DeviceKey::generate();
        auto a = bed.endpoint(1, a_key);
        auto b = bed.endpoint(2, b_key);
        auto both = [&]() -> asio::awaitable<Pair> {
            auto [d, acc] =
                co_await (dial(a, SimBed::address(2), b_key.public_key()) && accept_connection(b));
            if (!d || !acc || !*acc) throw std::runtime_error("connect failed");
            co_return Pair{std::move(*d), std::move(**acc)};
        };
        Pair p = bed.vt().run(both(), 10s);
        // Discovery starts once the handshake is confirmed, one probe size
        // at a time; a size whose probes are lost three times is given up.
        bed.vt().run_for(10s);
        measuring = true;
        const rt::SharedBytes data = pattern(300'000, 5);
        auto transfer = [&]() -> asio::awaitable<bool> {
            auto s = co_await open_uni_stream(p.out.connection);
            if (!s || !co_await (*s)->write_all(data)) co_return false;
            (void)(*s)->finish();
            auto in = co_await accept_uni_stream(p.in.connection);
            if (!in) co_return false;
            auto got = co_await read_all(**in, 1 << 20);
            co_return got&& rt::SharedBytes(std::move(*got)) == data;
        };
        EXPECT_TRUE(bed.vt().run(transfer(), 20s));
        EXPECT_EQ(largest, c.expected);
    }
}

}  // namespace
}  // namespace kestavon::net

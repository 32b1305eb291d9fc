// Streams between two engines on a simulated network: many one-frame
// streams, data past every window, what a peer can make us buffer, control
// data ahead of bulk data on a thin path, when written data has left our
// side, resets and stops, the peer's stream limit, and a connection the peer
// closed.

#include <gtest/gtest.h>

#include <deque>

#include "sim_peers.h"

namespace kestavon::net::quic {
namespace {

std::shared_ptr<const TransportConfig> transport_with_uni(std::uint64_t uni_streams) {
    auto t = std::make_shared<TransportConfig>();
    t->max_concurrent_uni_streams = uni_streams;
    return t;
}

// Writes `data` in pieces as the send window allows; true once all is taken.
struct Writer {
    Engine& engine;
    ConnId conn;
    StreamId stream;
    rt::SharedBytes data;
    std::size_t piece;
    std::size_t at = 0;
    bool finish = true;
    bool finished = false;

    bool step() {
        while (at < data.size()) {
            const std::size_t n = std::min(piece, data.size() - at);
            auto w = engine.write(conn, stream, data.slice(at, n));
            if (!w) throw std::runtime_error(w.error().write_description());
            if (!*w) return false;
            at += n;
        }
        if (finish && !finished) finished = engine.finish(conn, stream).ok();
        return true;
    }
};

TEST(EngineStreams, ManyOneFrameUniStreamsArriveIntactInOrderAndFreeTheirState) {
    SimPeers p(1, transport_with_uni(100));
    auto c = p.connect();
    ASSERT_TRUE(c);
    constexpr std::uint32_t kStreams = 1500;  // well past the peer's limit of open ones
    std::uint32_t opened = 0, good = 0;
    std::deque<StreamId> incoming;
    std::vector<std::uint8_t> buf(1 << 20);
    std::map<StreamId, std::vector<std::uint8_t>> got;
    auto frame = [](std::uint32_t i) { return pattern(100 + (i * 977) % 20000, i); };
    std::uint32_t read_done = 0;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            while (opened < kStreams) {
                auto s = p.ea().open_stream(c->out, false);
                if (!s) throw std::runtime_error("open failed");
                if (!*s) break;  // the peer's limit: its credit comes as we read
                EXPECT_TRUE(*p.ea().write(c->out, **s, frame(opened)));
                EXPECT_TRUE(p.ea().finish(c->out, **s));
                p.ea().release_send(c->out, **s);
                ++opened;
            }
            while (auto s = *p.eb().take_incoming(c->in, false)) incoming.push_back(*s);
            // Read in the order the streams were opened.
            while (!incoming.empty()) {
                const StreamId id = incoming.front();
                auto r = p.eb().read(c->in, id, buf);
                if (!r) throw std::runtime_error(r.error().read_description());
                if (!*r) break;
                if (**r > 0) {
                    got[id].insert(got[id].end(), buf.begin(),
                                   buf.begin() + static_cast<std::ptrdiff_t>(**r));
                    continue;
                }
                if (rt::SharedBytes(std::move(got[id])) == frame(read_done)) ++good;
                got.erase(id);
                p.eb().release_recv(c->in, id);
                incoming.pop_front();
                ++read_done;
            }
            return read_done == kStreams;
        },
        60s));
    EXPECT_EQ(good, kStreams);
    // Everything was read and released: no stream state is left behind.
    p.net.run_for(1s);
    EXPECT_EQ(p.ea().stream_count(c->out), 0u);
    EXPECT_EQ(p.eb().stream_count(c->in), 0u);
}

TEST(EngineStreams, BidirectionalEchoOfDataPastEveryWindow) {
    SimPeers p(2);
    p.net.network().set_default(PathShape{5ms});
    auto c = p.connect();
    ASSERT_TRUE(c);
    // 24 MB: past the 1.25 MB stream window, the connection's window and the
    // send window, so all three must move as the reader consumes.
    const auto payload = pattern(24 * 1024 * 1024, 99);
    auto s = *p.ea().open_stream(c->out, true);
    ASSERT_TRUE(s);
    Writer w{p.ea(), c->out, *s, payload, 1 << 20};
    std::optional<StreamId> in;
    std::vector<std::uint8_t> received, buf(256 * 1024);
    bool answered = false;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            w.step();
            if (!in) in = *p.eb().take_incoming(c->in, true);
            if (!in) return false;
            for (;;) {
                auto r = p.eb().read(c->in, *in, buf);
                if (!r || !*r) break;
                if (**r == 0) {
                    if (!answered) {
                        const bool same = rt::SharedBytes::copy_of(received) == payload;
                        EXPECT_TRUE(
                            *p.eb().write(c->in, *in, rt::SharedBytes::copy_of(same ? "same" : "diff")));
                        EXPECT_TRUE(p.eb().finish(c->in, *in));
                        answered = true;
                    }
                    return true;
                }
                received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
            }
            return false;
        },
        60s));
    auto back = p.read_all(p.ea(), c->out, *s);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "same");
}

TEST(EngineStreams, UnreadBytesStayBoundedByTheReceiveWindow) {
    // A peer that opens the most streams it may and fills each with a frame
    // while nobody reads: what we buffer stays within the receive window.
    auto t = std::make_shared<TransportConfig>();
    t->max_concurrent_uni_streams = 100;
    SimPeers p(3, t);
    auto c = p.connect();
    ASSERT_TRUE(c);
    constexpr std::size_t kFrame = 1'000'000;
    std::vector<Writer> writers;
    for (int i = 0; i < 100; ++i) {
        auto s = *p.ea().open_stream(c->out, false);
        ASSERT_TRUE(s);
        writers.push_back(Writer{p.ea(), c->out, *s, pattern(kFrame, i), kFrame});
    }
    std::size_t most = 0;
    p.net.run_until(
        [&] {
            for (auto& w : writers) w.step();
            most = std::max(most, p.eb().buffered_bytes(c->in));
            return false;
        },
        5s);
    const std::size_t window = t->receive_window;
    EXPECT_GT(most, window / 2);  // the flood did arrive ...
    EXPECT_LE(most, window);      // ... but no more than the window
    // Reading releases the credit and the rest comes through intact.
    int good = 0;
    for (int i = 0; i < 100; ++i) {
        std::optional<StreamId> in;
        ASSERT_TRUE(p.net.run_until(
            [&] {
                for (auto& w : writers) w.step();
                in = *p.eb().take_incoming(c->in, false);
                return in.has_value();
            },
            10s));
        auto d = p.read_all(p.eb(), c->in, *in);
        if (d && rt::SharedBytes(std::move(*d)) == pattern(kFrame, static_cast<std::uint32_t>(i))) ++good;
    }
    EXPECT_EQ(good, 100);
}

TEST(EngineStreams, ControlDataOvertakesQueuedBulkDataOnAThinPath) {
    // 4 MB of bulk data wait in our side for the congestion window of a
    // 1 MB/s path; a message written after them on a stream of normal
    // priority still goes first, so the peer has read little bulk when it
    // comes.
    struct Case {
        const char* name;
        PathShape shape;
    };
    const Case cases[] = {
        {"thin, deep buffer", PathShape{20ms, 1'000'000, 400'000}},
        {"thin, shallow buffer", PathShape{20ms, 1'000'000, 30'000}},
        {"fast", PathShape{1ms}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        SimPeers p(4);
        p.net.network().set_default(k.shape);
        auto c = p.connect();
        ASSERT_TRUE(c);
        constexpr std::size_t kBulk = 4 * 1024 * 1024;
        auto bulk = *p.ea().open_stream(c->out, false);
        auto control = *p.ea().open_stream(c->out, true);
        ASSERT_TRUE(bulk && control);
        p.ea().mark_bulk(c->out, *bulk);
        Writer w{p.ea(), c->out, *bulk, pattern(kBulk, 7), kBulk};
        w.step();
        ASSERT_TRUE(*p.ea().write(c->out, *control, rt::SharedBytes::copy_of("pong")));
        ASSERT_TRUE(p.ea().finish(c->out, *control));
        std::optional<StreamId> bulk_in, control_in;
        std::size_t bulk_read = 0;
        std::optional<std::size_t> bulk_read_at_message;
        std::vector<std::uint8_t> buf(16384);
        ASSERT_TRUE(p.net.run_until(
            [&] {
                w.step();
                if (!bulk_in) bulk_in = *p.eb().take_incoming(c->in, false);
                if (!control_in) control_in = *p.eb().take_incoming(c->in, true);
                if (control_in && !bulk_read_at_message) {
                    auto r = p.eb().read(c->in, *control_in, buf);
                    if (r && *r && **r == 4) bulk_read_at_message = bulk_read;
                }
                if (bulk_in)
                    for (;;) {
                        auto r = p.eb().read(c->in, *bulk_in, buf);
                        if (!r || !*r || **r == 0) break;
                        bulk_read += **r;
                    }
                return bulk_read == kBulk && bulk_read_at_message;
            },
            60s));
        EXPECT_LT(*bulk_read_at_message, kBulk / 8) << "bulk bytes read before the message";
    }
}

TEST(EngineStreams, HandedOverOnceTheDataLeftOurSide) {
    // The peer reads nothing: past its stream window (1.25 MB) our data has
    // to wait in our side, and so does handed_over; once the peer reads, the
    // data leaves. A finished stream whose last bytes went out counts too.
    SimPeers p(5);
    auto c = p.connect();
    ASSERT_TRUE(c);
    constexpr std::size_t kData = 3 * 1024 * 1024;
    auto s = *p.ea().open_stream(c->out, false);
    ASSERT_TRUE(*p.ea().write(c->out, *s, pattern(kData, 3)));
    ASSERT_TRUE(p.ea().finish(c->out, *s));
    p.net.run_for(2s);
    EXPECT_FALSE(*p.ea().handed_over(c->out, *s));
    std::optional<StreamId> in;
    ASSERT_TRUE(p.net.run_until([&] { return (in = *p.eb().take_incoming(c->in, false)).has_value(); }, 1s));
    auto d = p.read_all(p.eb(), c->in, *in);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), kData);
    EXPECT_TRUE(*p.ea().handed_over(c->out, *s));
    bool reported = false;
    for (const auto& e : p.a.events) reported |= e.kind == EventKind::SendChanged && e.stream == *s;
    EXPECT_TRUE(reported) << "a waiter is told when the data has left";
}

TEST(EngineStreams, ResetAndStopReachThePeerWithTheirCodes) {
    SimPeers p(6);
    auto c = p.connect();
    ASSERT_TRUE(c);
    auto out = *p.ea().open_stream(c->out, false);
    ASSERT_TRUE(*p.ea().write(c->out, *out, pattern(1000, 1)));
    std::optional<StreamId> in;
    ASSERT_TRUE(p.net.run_until([&] { return (in = *p.eb().take_incoming(c->in, false)).has_value(); }, 1s));
    p.ea().reset(c->out, *out, 7);
    auto r = p.read_all(p.eb(), c->in, *in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StreamFailure::Kind::Reset);
    EXPECT_EQ(r.error().code, 7u);
    EXPECT_EQ(r.error().read_description(), "Stream von der Gegenstelle abgebrochen (Code 7)");

    auto out2 = *p.ea().open_stream(c->out, false);
    ASSERT_TRUE(*p.ea().write(c->out, *out2, pattern(10, 2)));
    std::optional<StreamId> in2;
    ASSERT_TRUE(p.net.run_until([&] { return (in2 = *p.eb().take_incoming(c->in, false)).has_value(); }, 1s));
    p.eb().stop(c->in, *in2, 9);
    std::optional<StreamFailure> stopped;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            auto w = p.ea().write(c->out, *out2, pattern(1000, 3));
            if (!w) stopped = w.error();
            return stopped.has_value();
        },
        1s));
    EXPECT_EQ(stopped->kind, StreamFailure::Kind::Stopped);
    EXPECT_EQ(stopped->code, 9u);
    auto f = p.ea().finish(c->out, *out2);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, StreamFailure::Kind::Stopped);
}

TEST(EngineStreams, HundredUnfinishedStreamsHoldThePeersLimitUntilOneIsStopped) {
    // The peer opens every stream it may and finishes none: the next one
    // waits for the limit. Stopping one of them gives its place back, and
    // the next stream gets through.
    SimPeers p(7, transport_with_uni(100));
    auto c = p.connect();
    ASSERT_TRUE(c);
    std::vector<StreamId> held;
    for (int i = 0; i < 100; ++i) {
        auto s = *p.ea().open_stream(c->out, false);
        ASSERT_TRUE(s) << i;
        ASSERT_TRUE(*p.ea().write(c->out, *s, pattern(20'000, i)));
        held.push_back(*s);
    }
    EXPECT_FALSE(*p.ea().open_stream(c->out, false)) << "past the peer's limit";
    std::vector<StreamId> in;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            while (auto s = *p.eb().take_incoming(c->in, false)) in.push_back(*s);
            return in.size() == 100;
        },
        5s));
    EXPECT_LE(p.eb().buffered_bytes(c->in), 100u * 20'000u);
    p.net.run_for(1s);
    EXPECT_FALSE(*p.ea().open_stream(c->out, false)) << "no place comes back by itself";
    p.eb().stop(c->in, in.front(), 0);
    p.eb().release_recv(c->in, in.front());
    std::optional<StreamId> next;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            if (!next) next = *p.ea().open_stream(c->out, false);
            return next.has_value();
        },
        5s));
    EXPECT_TRUE(p.net.take(p.a, EventKind::StreamCredit, c->out));
    ASSERT_TRUE(*p.ea().write(c->out, *next, pattern(500, 100)));
    ASSERT_TRUE(p.ea().finish(c->out, *next));
    std::optional<StreamId> later;
    ASSERT_TRUE(
        p.net.run_until([&] { return (later = *p.eb().take_incoming(c->in, false)).has_value(); }, 1s));
    auto d = p.read_all(p.eb(), c->in, *later);
    ASSERT_TRUE(d);
    EXPECT_EQ(rt::SharedBytes(std::move(*d)), pattern(500, 100));
}

TEST(EngineStreams, WhatArrivedBeforeThePeerClosedIsStillReadAndTheRestFails) {
    SimPeers p(8);
    auto c = p.connect();
    ASSERT_TRUE(c);
    auto s = *p.ea().open_stream(c->out, false);
    ASSERT_TRUE(*p.ea().write(c->out, *s, rt::SharedBytes::copy_of("bye")));
    ASSERT_TRUE(p.ea().finish(c->out, *s));
    p.net.run_for(10ms);
    p.ea().close(c->out, 0, "session end", p.net.now());
    ASSERT_TRUE(p.net.run_until([&] { return p.eb().connection_count() == 0; }, 5s)) << "draining is over";
    // The connection is gone from the peer's point of view, but what it sent
    // stays for the application until it lets go.
    auto in = p.eb().take_incoming(c->in, false);
    ASSERT_TRUE(in && *in);
    auto d = p.read_all(p.eb(), c->in, **in, 1ms);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::string(d->begin(), d->end()), "bye");
    auto opened = p.eb().open_stream(c->in, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(NetError::connection_lost(opened.error()).message(),
              "Verbindung beendet: von der Gegenstelle beendet (Sitzung beendet)");
    auto more = p.eb().take_incoming(c->in, false);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind, ConnectionError::Kind::ApplicationClosed);
}

}  // namespace
}  // namespace kestavon::net::quic

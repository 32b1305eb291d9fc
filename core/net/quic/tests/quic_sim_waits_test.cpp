// Every wait of the QUIC handles ends when a time limit cancels it, changes
// nothing by ending so, and the same wait made again finishes once its
// condition comes true: on simulated paths, where "the limit came first" is
// certain rather than likely.

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/connect/peer_connection.h"
#include "net/tls/tls_config.h"
#include "support/net/sim_link/sim_bed.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testsupport::SimBed;

// Holds two simulated endpoints, their connection and their streams, which the helpers below wait
// on. The table in cases() pairs one such wait with a setup that keeps it pending and a step that
// releases it. The test at the end builds a new World for each entry, cuts the first wait short
// through times_out, releases the condition, then makes the same wait again on the same handles.
// Order matters: a and b must be assigned before connect(), and connect() must come before
// open_stream().
struct World {
    // Being declared first, the bed is destroyed last, after the endpoints, connections and
    // streams made on it.
    SimBed bed{31};
    identity::DeviceKey a_key = identity::DeviceKey::generate();
    identity::DeviceKey b_key = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> a, b;
    PeerConnection out, in;
    std::unique_ptr<QuicSendStream> send;
    std::unique_ptr<QuicRecvStream> recv;
    std::vector<std::unique_ptr<QuicSendStream>> held;

    const rt::Clock& clock() { return *bed.vt().clock(); }
    // Fills out with a's side of the connection and in with b's, so everything a sends is read
    // through in.
    void connect() {
        auto both = [&]() -> asio::awaitable<void> {
            // Dial and accept run side by side because each needs the other to make progress. An
            // error returned as a value does not cancel the partner; only an exception would.
            auto [d, acc] =
                co_await (dial(a, SimBed::address(2), b_key.public_key()) && accept_connection(b));
            if (!d || !acc || !*acc) throw std::runtime_error("connect failed");
            out = std::move(*d);
            in = std::move(**acc);
        };
        bed.vt().run(both(), 5s);
    }
    // A uni stream from a to b with a first byte, so that b has accepted it.
    void open_stream() {
        auto both = [&]() -> asio::awaitable<void> {
            auto s = co_await open_uni_stream(out.connection);
            // Opening a QUIC stream sends nothing by itself, so without this byte the accept below
            // would have nothing to find.
            co_await (*s)->write_all(rt::SharedBytes::copy_of("x"));
            auto r = co_await accept_uni_stream(in.connection);
            std::vector<std::uint8_t> one(1);
            // Takes the first byte off the stream, so a later read sees only what a case writes
            // after setup.
            co_await (*r)->read_some(one);
            send = std::move(*s);
            recv = std::move(*r);
        };
        bed.vt().run(both(), 5s);
    }
};

// True when the wait did not finish within 200 ms of virtual time (its
// cancellation then ended it).
template <class T>
asio::awaitable<bool> times_out(const rt::Clock& clock, asio::awaitable<T> wait) {
    // The result is a variant whose index names the winner: a wait done after 20 ms gives 0 and so
    // false, the sleep ending at 200 ms gives 1 and so true. A wait that finishes with false still
    // counts as finished. The operator returns only after the losing side has ended too, so the
    // cancelled wait is no longer running when the condition is released.
    auto r = co_await (std::move(wait) || clock.sleep_for(200ms));
    co_return r.index() == 1;
}

struct Case {
    std::string name;
    std::function<void(World&)> setup;
    // The wait, to be cut short; then what makes it come true; then the
    // same wait again, which must finish (true when it did so rightly).
    std::function<asio::awaitable<bool>(World&)> wait;
    // A plain function, so where the release needs a coroutine it starts a detached task and
    // returns without waiting for it.
    std::function<void(World&)> make_true;
    std::function<asio::awaitable<bool>(World&)> again;
};

asio::awaitable<bool> accepted(World& w) {
    auto c = co_await accept_connection(w.b);
    // Accept can succeed and still hold nothing, hence a check of the result, then of its value,
    // then of the connection inside.
    co_return c&&* c && (*c)->connection;
}

asio::awaitable<bool> handshake_done(World& w) {
    co_return (co_await w.out.connection->handshake()).ok();
}

asio::awaitable<bool> read_x(World& w) {
    std::vector<std::uint8_t> buf(8);
    auto n = co_await w.recv->read_some(buf);
    // Exactly one byte is expected; the buffer of 8 leaves room for surplus bytes to show up as a
    // larger count.
    co_return n&&* n == 1 && buf[0] == 'y';
}

asio::awaitable<bool> uni_accepted(World& w) {
    auto s = co_await accept_uni_stream(w.in.connection);
    co_return s.ok();
}

asio::awaitable<bool> opened(World& w) {
    auto s = co_await open_uni_stream(w.out.connection);
    co_return s.ok();
}

asio::awaitable<bool> idle(World& w) {
    co_await w.b->wait_idle();
    co_return w.b->connection_count() == 0;
}

asio::awaitable<bool> handed_over(World& w) {
    co_return (co_await w.send->handed_over()).ok();
}

asio::awaitable<bool> wrote(World& w) {
    // One byte is enough, since what holds the write back is the amount already queued and not its
    // own size.
    co_return (co_await w.send->write_all(rt::SharedBytes::copy_of("y"))).ok();
}

// b reads everything of the stream it accepted.
void drain(World& w) {
    asio::co_spawn(
        w.bed.vt().executor(),
        [&w]() -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                // Zero means the end of the stream. The cases using this never finish the stream,
                // so the loop goes on making room while the second wait runs.
                auto n = co_await w.recv->read_some(buf);
                if (!n || *n == 0) co_return;
            }
        },
        asio::detached);
}

asio::awaitable<bool> closed_by_peer(World& w) {
    auto why = co_await w.out.connection->closed();
    // The reason must match the text the releasing step passes to close_connection; a close for
    // another cause, such as a timeout, gives false.
    co_return why.kind == ConnectionError::Kind::ApplicationClosed&& why.reason == "bye";
}

std::vector<Case> cases() {
    return {
        {"accept while nobody dials", [](World&) {}, accepted,
         [](World& w) {
             // The task owns its lambda (co_spawn keeps a callable alive).
             asio::co_spawn(
                 w.bed.vt().executor(),
                 [&w]() -> asio::awaitable<void> {
                     auto r = co_await dial(w.a, SimBed::address(2), w.b_key.public_key());
                     // Kept in the World so that the dialler's side outlives this task.
                     if (r) w.out = std::move(*r);
                 },
                 asio::detached);
         },
         accepted},
        {"handshake while the path is cut",
         [](World& w) {
             // Hosts 1 and 2 are the numbers the test gives a and b. The cut comes before connect,
             // so the very first handshake packets are already lost.
             w.bed.network().cut(testsupport::SimLink::host(1), testsupport::SimLink::host(2), true);
             auto tls = client_tls_config(
                 w.a->device_key(), PeerPin::expected(w.b_key.public_key()),
                 {reinterpret_cast<const std::uint8_t*>(KESTAVON_ALPN.data()), KESTAVON_ALPN.size()});
             // Unlike dial, this hands back the connection without awaiting anything, which leaves
             // the handshake itself to be waited on.
             auto c = w.a->connect(SimBed::address(2), std::move(*tls), KESTAVON_SERVER_NAME);
             w.out.connection = std::move(*c);
             asio::co_spawn(
                 w.bed.vt().executor(),
                 [&w]() -> asio::awaitable<void> {
                     auto c = co_await accept_connection(w.b);
                     if (c && *c) w.in = std::move(**c);
                 },
                 asio::detached);
         },
         handshake_done,
         [](World& w) {
             // Nothing is started again here: QUIC's own retransmission timers repeat the lost
             // handshake packets once the path is back.
             w.bed.network().cut(testsupport::SimLink::host(1), testsupport::SimLink::host(2), false);
         },
         handshake_done},
        {"accept of a stream nobody opened", [](World& w) { w.connect(); }, uni_accepted,
         [](World& w) {
             asio::co_spawn(
                 w.bed.vt().executor(),
                 [&w]() -> asio::awaitable<void> {
                     auto s = co_await open_uni_stream(w.out.connection);
                     co_await (*s)->write_all(rt::SharedBytes::copy_of("z"));
                     w.send = std::move(*s);
                 },
                 asio::detached);
         },
         uni_accepted},
        {"read with nothing sent",
         [](World& w) {
             w.connect();
             w.open_stream();
         },
         read_x,
         [](World& w) {
             asio::co_spawn(
                 w.bed.vt().executor(),
                 [&w]() -> asio::awaitable<void> {
                     co_await w.send->write_all(rt::SharedBytes::copy_of("y"));
                 },
                 asio::detached);
         },
         read_x},
        {"closed while open", [](World& w) { w.connect(); }, closed_by_peer,
         [](World& w) { close_connection(w.in.connection, "bye"); }, closed_by_peer},
        {"open past the peer's stream limit",
         [](World& w) {
             w.connect();
             auto fill = [&w]() -> asio::awaitable<void> {
                 // The limit that counts is b's, but a's setting is read; the two agree because
                 // both endpoints are made by the same bed call without settings of their own.
                 for (std::uint64_t i = 0; i < w.a->transport().max_concurrent_uni_streams; ++i) {
                     auto s = co_await open_uni_stream(w.out.connection);
                     co_await (*s)->write_all(rt::SharedBytes::copy_of("h"));
                     // The handles must outlive this coroutine, because the release step finishes
                     // the first of them.
                     w.held.push_back(std::move(*s));
                 }
             };
             w.bed.vt().run(fill(), 5s);
         },
         opened,
         [](World& w) {
             // One stream ends and b reads it: its place comes back.
             (void)w.held.front()->finish();
             asio::co_spawn(
                 w.bed.vt().executor(),
                 [&w]() -> asio::awaitable<void> {
                     // This relies on accept handing out the stream opened first, the one just
                     // finished; on another stream the reads below would never reach an end.
                     auto r = co_await accept_uni_stream(w.in.connection);
                     std::vector<std::uint8_t> buf(16);
                     while (true) {
                         auto n = co_await (*r)->read_some(buf);
                         if (!n || *n == 0) break;
                     }
                 },
                 asio::detached);
         },
         opened},
        {"handed over while the peer reads nothing",
         [](World& w) {
             w.connect();
             w.open_stream();
             // Past the peer's stream window: the rest waits in our side.
             auto write = [&w]() -> asio::awaitable<void> {
                 co_await w.send->write_all(rt::SharedBytes(std::vector<std::uint8_t>(3'000'000, 1)));
             };
             w.bed.vt().run(write(), 5s);
         },
         handed_over, drain, handed_over},
        {"write past the send window",
         [](World& w) {
             w.connect();
             w.open_stream();
             // More than the window at once: what the peer's stream window
             // lets through and is acknowledged does not bring it below.
             auto write = [&w]() -> asio::awaitable<void> {
                 // If the peer's window let 1,250,000 bytes through, send_window + 750,000 would
                 // still be queued, so the next write has to wait.
                 co_await w.send->write_all(
                     rt::SharedBytes(std::vector<std::uint8_t>(w.a->transport().send_window + 2'000'000, 1)));
             };
             w.bed.vt().run(write(), 5s);
         },
         wrote, drain, wrote},
        {"wait until idle while a connection lives", [](World& w) { w.connect(); }, idle,
         [](World& w) { close_connection(w.out.connection, "bye"); }, idle},
    };
}

TEST(QuicSimWaits, ACancelledWaitChangesNothingAndTheSameWaitFinishesLater) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        World w;
        // At 10 ms each way a round trip takes 20 ms, well inside the 200 ms limit, so a wait that
        // was able to finish would be caught doing so.
        w.bed.network().set_default({.delay = 10ms});
        w.a = w.bed.endpoint(1, w.a_key);
        w.b = w.bed.endpoint(2, w.b_key);
        c.setup(w);
        auto first = [&]() -> asio::awaitable<bool> { co_return co_await times_out(w.clock(), c.wait(w)); };
        EXPECT_TRUE(w.bed.vt().run(first(), 5s)) << "the wait finished although nothing let it";
        c.make_true(w);
        auto second = [&]() -> asio::awaitable<bool> { co_return co_await c.again(w); };
        // The setup is not repeated, so a first wait that had lost data or used up a place would
        // show here.
        EXPECT_TRUE(w.bed.vt().run(second(), 20s));
    }
}

}  // namespace
}  // namespace kestavon::net

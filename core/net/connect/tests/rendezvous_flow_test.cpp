// Two devices introduced by the test rendezvous server: offers to both sides,
// the hole-punching race at the agreed time, and the relay when the direct
// path is blocked. The core's part (when to dial, which connection is kept)
// is played by the test the way the core service plays it.

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <mutex>

#include "net/base/socket_addr_text.h"
#include "net/connect/punch.h"
#include "net/connect/relay_client.h"
#include "net/framing/framed.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "support/general/eventually.h"
#include "support/net/offer_reading.h"
#include "support/net/rendezvous_fixture.h"
#include "support/net/udp_relay.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::candidates_of;
using testsupport::key_of;
using testsupport::sleep_until_unix_ms;

// Incoming connections of an endpoint, as the core's accept loop sees them.
class Arrivals {
public:
    void start(const asio::any_io_executor& ex, std::shared_ptr<DeviceEndpoint> ep,
               std::optional<identity::PublicKey> probe_key) {
        task_.emplace(rt::spawn(
            ex,
            [this, ep, probe_key]() -> asio::awaitable<void> {
                // Taken from the endpoint itself: the peer releases its own
                // dials at once, so one may well be closed before it is
                // taken, which accept_connection would report as an error.
                while (auto conn = co_await ep->accept()) {
                    auto in = peer_identity(std::move(*conn));
                    if (!in) continue;
                    std::lock_guard lock(mu_);
                    // The controller closes what its peer's own dials produce.
                    if (probe_key && in->peer_key == *probe_key) {
                        close_connection(in->connection, "probe");
                        probes_.push_back(std::move(*in));
                    } else {
                        sessions_.push_back(std::move(*in));
                    }
                }
            },
            "arrivals"));
    }
    std::vector<PeerConnection> sessions() {
        std::lock_guard lock(mu_);
        return sessions_;
    }
    std::vector<PeerConnection> probes() {
        std::lock_guard lock(mu_);
        return probes_;
    }

private:
    std::mutex mu_;
    std::vector<PeerConnection> sessions_;
    std::vector<PeerConnection> probes_;
    std::optional<rt::ScopedTask<void>> task_;
};

class RendezvousFlow : public testsupport::RendezvousFixture {
protected:
    // The controlled device: registered and announced, its first offer taken.
    struct Controlled {
        testsupport::Device dev;
        std::uint64_t id = 0;
        rt::TaskHandle<AnnounceOutcome> announce;
        rt::Receiver<protocol::PeerOffer> offers;
    };
    Controlled announced_device() {
        auto dev = device();
        const auto id = registered_id(dev);
        auto [tx, rx] = rt::channel<protocol::PeerOffer>(8);
        auto task = rt::spawn(
            bed.executor(),
            [client = dev.client, a = announcement(id, dev), tx = std::move(tx)]() mutable {
                return client->announce(
                    std::move(a), std::move(tx),
                    [](const protocol::AnnounceAck&) -> asio::awaitable<void> { co_return; });
            },
            "announce");
        if (!eventually([&] { return server->registry().presence_of(id).has_value(); }))
            throw std::runtime_error("announcement not acknowledged");
        return {std::move(dev), id, std::move(task), std::move(rx)};
    }
};

TEST_F(RendezvousFlow, OffersToBothSidesAndThePunchRaceConnectsThem) {
    auto controlled = announced_device();
    auto controller = device();
    ASSERT_TRUE(register_device(controller, "Controller"));
    Arrivals at_controlled, at_controller;
    at_controlled.start(bed.executor(), controlled.dev.endpoint, std::nullopt);
    at_controller.start(bed.executor(), controller.endpoint, controlled.dev.key.public_key());

    auto mine = bed.run(controller.client->request_connection(controlled.id));
    ASSERT_TRUE(mine) << mine.error().message();
    auto theirs = bed.run(controlled.offers.receive());
    ASSERT_TRUE(theirs);

    EXPECT_EQ(key_of(*mine), controlled.dev.key.public_key());
    EXPECT_EQ(key_of(*theirs), controller.key.public_key());
    EXPECT_TRUE(mine->initiator());
    EXPECT_FALSE(theirs->initiator());
    EXPECT_EQ(mine->pair_id(), theirs->pair_id());
    EXPECT_EQ(mine->punch_at().unix_millis(), theirs->punch_at().unix_millis());
    EXPECT_EQ(theirs->peer().name(), "Controller");
    EXPECT_EQ(mine->peer().id().value(), controlled.id);
    ASSERT_EQ(mine->reflexive_addrs_size(), 1);
    EXPECT_EQ(mine->reflexive_addrs(0),
              socket_addr_text(testsupport::loopback(controlled.dev.endpoint->local_address().port())));
    EXPECT_EQ(theirs->reflexive_addrs(0),
              socket_addr_text(testsupport::loopback(controller.endpoint->local_address().port())));
    EXPECT_FALSE(mine->has_relay()) << "this server names no relay";

    // Both sides dial at the agreed time; only the controller's dial counts.
    auto won = bed.run([&]() -> asio::awaitable<std::optional<PeerConnection>> {
        auto ex = co_await asio::this_coro::executor;
        auto responder = rt::spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await sleep_until_unix_ms(theirs->punch_at().unix_millis());
                punch_responder(ex, candidates_of(*theirs), timings.punch_race, controlled.dev.endpoint,
                                key_of(*theirs));
            },
            "responder");
        co_await sleep_until_unix_ms(mine->punch_at().unix_millis());
        auto c = co_await race_candidates(candidates_of(*mine), timings.punch_race, controller.endpoint,
                                          key_of(*mine));
        co_await responder.join();
        co_return c;
    }());
    ASSERT_TRUE(won);
    EXPECT_EQ(won->peer_key, controlled.dev.key.public_key());
    EXPECT_EQ(won->path, path_kind::Lan);

    // The controlled side took the controller's dial as its session. On
    // loopback the offer's LAN and reflexive addresses are one and the same,
    // which the controller dials twice: a second connection may arrive before
    // or after the one the controller keeps, and the controller closes it.
    auto open_sessions = [&] {
        std::vector<PeerConnection> open;
        for (auto& s : at_controlled.sessions())
            if (!s.connection->close_reason()) open.push_back(std::move(s));
        return open;
    };
    ASSERT_TRUE(eventually([&] { return open_sessions().size() == 1; }));
    // The controlled side's own dial reached the controller and was closed as
    // a probe; the session stays up.
    ASSERT_TRUE(eventually([&] { return !at_controller.probes().empty(); }));
    for (const auto& probe : at_controller.probes()) {
        EXPECT_TRUE(eventually([&] { return probe.connection->close_reason().has_value(); }));
    }
    // That the session is not closed after the probes: real sockets, given
    // a while to carry a close that must not come.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(won->connection->close_reason());
    EXPECT_EQ(open_sessions().size(), 1u);
    for (const auto& session : at_controlled.sessions()) {
        EXPECT_EQ(session.peer_key, controller.key.public_key());
        EXPECT_EQ(session.connection->remote_address().port(), controller.endpoint->local_address().port());
    }
    controlled.announce.abort();
}

// A sink for datagrams: stands for every address the NATs will not let through.
class Blackhole {
public:
    explicit Blackhole(asio::io_context& io) : socket_(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
    std::vector<asio::ip::udp::endpoint> addresses() const { return {socket_.local_endpoint()}; }

private:
    asio::ip::udp::socket socket_;
};

asio::awaitable<void> hand_over(rt::Sender<PeerConnection> to, PeerConnection c) {
    (void)co_await to.send(std::move(c));
}

// The controlled side of an offer whose direct path is blocked: it punches
// into nothing and waits at the relay; what arrives there goes to `arrived`.
asio::awaitable<void> answer_offer(protocol::PeerOffer offer, testsupport::Device* dev,
                                   std::vector<asio::ip::udp::endpoint> candidates, net::Timings timings,
                                   rt::Sender<PeerConnection> arrived) {
    co_await sleep_until_unix_ms(offer.punch_at().unix_millis());
    punch_responder(co_await asio::this_coro::executor, std::move(candidates), timings.punch_race,
                    dev->endpoint, key_of(offer));
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice.
    RelayedConnectionHandler handler = [arrived](PeerConnection c) {
        return hand_over(arrived, std::move(c));
    };
    co_await relay_accept_task(dev->key, offer.relay(), key_of(offer), timings, std::move(handler));
}

// Reads one message on the first stream the peer opens and sends it back.
asio::awaitable<std::string> echo_first_message(std::shared_ptr<QuicConnection> conn) {
    auto s = co_await accept_bi_stream(conn);
    if (!s) co_return "";
    auto m = co_await read_rendezvous_message(*s);
    if (!m) co_return "";
    (void)co_await write_rendezvous_message(*s, *m);
    (void)s->send_half().finish();
    co_await conn->closed();
    co_return m->error().detail();
}

// Sends `text` on a new stream and returns what comes back.
asio::awaitable<std::string> say(std::shared_ptr<QuicConnection> conn, std::string text) {
    auto s = co_await open_bi_stream(conn);
    if (!s) co_return "open: " + s.error().message();
    protocol::RendezvousMessage m;
    m.mutable_error()->set_detail(text);
    if (auto w = co_await write_rendezvous_message(*s, m); !w) co_return "write: " + w.error().message();
    auto back = co_await read_rendezvous_message(*s);
    if (!back) co_return "read: " + back.error().message();
    co_return back->error().detail();
}

TEST_F(RendezvousFlow, BlockedDirectPathFallsBackToTheRelay) {
    const auto server_key = identity::DeviceKey::generate();
    testsupport::UdpRelay::Config relay_config;
    relay_config.server_key = server_key.public_key();  // the relay admits only this server's tokens
    auto relay = testsupport::UdpRelay::start(bed.executor(), relay_config);
    ASSERT_TRUE(relay) << relay.error();
    testsupport::RendezvousOptions options;
    options.relay_addr = socket_addr_text((*relay)->address());
    options.punch_delay = 100ms;
    start_server(options, server_key);
    timings.punch_race = 400ms;

    auto controlled = announced_device();
    auto controller = device();
    auto mine = bed.run(controller.client->request_connection(controlled.id));
    ASSERT_TRUE(mine) << mine.error().message();
    auto theirs = bed.run(controlled.offers.receive());
    ASSERT_TRUE(theirs && mine->has_relay() && theirs->has_relay());
    Blackhole blocked(bed.runtime().io_context());

    auto ch = rt::channel<PeerConnection>(1);
    auto relayed_in = std::move(ch.second);
    auto answering = rt::spawn(
        bed.executor(),
        [offer = *theirs, dev = &controlled.dev, to = blocked.addresses(), t = timings,
         tx = std::move(ch.first)]() mutable {
            return answer_offer(std::move(offer), dev, to, t, std::move(tx));
        },
        "controlled");

    // The controller: its race finds nothing, so it turns to the relay.
    bed.run(sleep_until_unix_ms(mine->punch_at().unix_millis()));
    EXPECT_FALSE(bed.run(
        race_candidates(blocked.addresses(), timings.punch_race, controller.endpoint, key_of(*mine))));
    auto out = bed.run(connect_via_relay(controller.key, mine->relay(), key_of(*mine), timings));
    ASSERT_TRUE(out) << out.error().message();
    auto in = bed.run(relayed_in.receive());
    ASSERT_TRUE(in);
    EXPECT_EQ(out->path, path_kind::Relay);
    EXPECT_EQ(in->path, path_kind::Relay);
    EXPECT_EQ(in->peer_key, controller.key.public_key());

    // A real stream over the relayed connection, both ways.
    auto echo = rt::spawn(
        bed.executor(), [conn = in->connection] { return echo_first_message(conn); }, "echo");
    EXPECT_EQ(bed.run(say(out->connection, "über das Relay")), "über das Relay");
    close_connection(out->connection, "session end");
    auto heard = bed.run(echo.join());
    ASSERT_TRUE(heard);
    EXPECT_EQ(*heard, "über das Relay");
    EXPECT_TRUE(bed.run(answering.join()));
    EXPECT_EQ((*relay)->complete_pairs(), 1u);
    controlled.announce.abort();
}

}  // namespace
}  // namespace kestavon::net

// The controlled side of an arranged connection: offers pushed by the test
// rendezvous server to a started core, and an initiator that is a bare
// endpoint of the test's own dialling it directly or through the test relay.

#include "service/offer_responder.h"
#include "service/core_state.h"

#include <gtest/gtest.h>

#include "identity/fingerprint.h"
#include "net/base/socket_addr_text.h"
#include "net/connect/peer_connection.h"
#include "net/connect/relay_client.h"
#include "protocol/version.h"
#include "runtime/clock.h"
#include "service/log_target.h"
#include "service_fixture.h"
#include "session/controller_session.h"
#include "support/general/log_capture.h"
#include "support/net/dial_targets.h"
#include "support/net/udp_relay.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;

std::string bytes_of(const identity::PublicKey& k) {
    return std::string(k.begin(), k.end());
}

// A device of the test's own: a key and an endpoint on loopback.
struct Initiator {
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<net::DeviceEndpoint> endpoint;
};

class OfferResponder : public ::testing::Test {
protected:
    void SetUp() override {
        bed.timings.session.control_stream = 2s;
        bed.timings.session.hello = 2s;
        configure();
        core.emplace(bed.start(bed.config(store, bed.rendezvous())));
        log.emplace(bed.executor(), (*core).subscribe());
        // Online: registered, and announced at the server.
        ASSERT_TRUE(eventually([&] {
            auto held = bed.run((*core).device_id());
            if (held) id = *held;
            return held && bed.server().registry().presence_of(*held).has_value();
        }));
        asio::ip::udp::socket socket(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
        initiator.endpoint = net::make_endpoint(std::move(socket), initiator.key, bed.timings.net).value();
    }
    void TearDown() override {
        if (core) bed.run(shutdown(*core));
    }
    // Before the core starts: timings and the store as a test wants them.
    virtual void configure() {}

    protocol::RendezvousMessage offer(std::optional<std::string> name = "Laptop",
                                      std::optional<std::uint64_t> peer_id = 123456782) {
        protocol::RendezvousMessage m;
        auto& o = *m.mutable_peer_offer();
        o.mutable_peer_key()->set_ed25519(bytes_of(initiator.key.public_key()));
        if (name) {
            o.mutable_peer()->set_name(*name);
            if (peer_id) o.mutable_peer()->mutable_id()->set_value(*peer_id);
        }
        return m;
    }
    void push(const protocol::RendezvousMessage& m) {
        ASSERT_TRUE(eventually([&] { return bed.server().push(id, m); }));
    }
    std::size_t waiting() {
        return bed.run([](Core c) -> asio::awaitable<std::size_t> {
            auto waiters = co_await c->offer_waiters.lock();
            co_return waiters->size();
        }(*core));
    }
    bool has_waiter(const identity::PublicKey& key) {
        return bed.run([](Core c, identity::PublicKey k) -> asio::awaitable<bool> {
            auto waiters = co_await c->offer_waiters.lock();
            auto it = waiters->find(k);
            co_return it != waiters->end() && !it->second.is_closed();
        }(*core, key));
    }
    rt::Result<net::PeerConnection, net::NetError> dial_core() {
        return bed.run(net::dial(initiator.endpoint, testing::address_of(*core),
                                 (*core)->endpoint->device_key().public_key()));
    }
    // The tags of the first incoming session's events: its peer as the core
    // describes it.
    std::optional<event::Session> first_session_event() {
        std::optional<event::Session> found;
        eventually([&] {
            auto all = log->of<event::Session>();
            if (!all.empty()) found = all.front();
            return found.has_value();
        });
        return found;
    }
    // The first incoming session as the registry lists it while it runs.
    std::optional<SessionSummary> listed_session() {
        std::optional<SessionSummary> found;
        eventually([&] {
            auto all = bed.run((*core).list_sessions());
            if (!all.empty()) found = all.front();
            return found.has_value();
        });
        return found;
    }

    testing::ServiceBed bed;
    std::shared_ptr<testing::ScriptedKeyStore> store = std::make_shared<testing::ScriptedKeyStore>();
    std::optional<Core> core;
    std::optional<EventLog> log;
    std::uint64_t id = 0;
    Initiator initiator;
};

TEST_F(OfferResponder, TheInitiatorsConnectionGoesToTheOfferAndCarriesItsDescription) {
    testsupport::LogCapture logs(kCoreLog);
    push(offer());
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    auto conn = dial_core();
    ASSERT_TRUE(conn) << conn.error().message();
    const auto listed = listed_session();
    ASSERT_TRUE(listed);
    const auto& s = *listed;
    EXPECT_EQ(s.role, SessionRole::Controlled);
    EXPECT_EQ(s.peer_name, "Laptop");
    EXPECT_EQ(s.peer_id, 123456782u);
    const auto tags = first_session_event();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->peer_name, "Laptop");
    EXPECT_EQ(tags->peer_id, 123456782u);
    EXPECT_EQ(s.path, session::ConnectionPath::Lan);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(logs.text().find("eingehende Direktverbindung"), std::string::npos);
    // The server vouched for the pair: the key is remembered for that ID.
    EXPECT_EQ((*core)->known_peers.lookup(123456782), initiator.key.public_key());
}

TEST_F(OfferResponder, AnOfferNobodyAnswersGivesUpAndALaterConnectionIsAnOrdinaryOne) {
    testsupport::LogCapture logs(kCoreLog);
    const auto pushed = std::chrono::steady_clock::now();
    push(offer());
    ASSERT_TRUE(eventually([&] {
        return logs.text().find("Initiator hat uns nicht erreicht peer=Laptop") != std::string::npos;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, bed.timings.offer_wait - 50ms);
    EXPECT_EQ(waiting(), 0u);
    // Held: a connection let go at once may end before the core takes it.
    auto conn = dial_core();
    ASSERT_TRUE(conn);
    const auto tags = first_session_event();
    ASSERT_TRUE(tags) << logs.text();
    EXPECT_EQ(tags->role, SessionRole::Controlled);
    EXPECT_EQ(tags->peer_name, "Gerät " + identity::fingerprint_text(initiator.key.public_key()));
    EXPECT_EQ(tags->peer_id, std::nullopt);
    EXPECT_NE(logs.text().find("eingehende Direktverbindung"), std::string::npos);
}

TEST_F(OfferResponder, AnOfferWithoutPeerGivesAnEmptyDescription) {
    testsupport::LogCapture logs(kCoreLog);
    push(offer(std::nullopt));
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    // Held: a connection let go at once may end before the core takes it.
    auto conn = dial_core();
    ASSERT_TRUE(conn);
    const auto tags = first_session_event();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->peer_name, "");
    EXPECT_EQ(tags->peer_id, std::nullopt);
}

TEST_F(OfferResponder, AKeyThatIsNot32BytesIsIgnored) {
    testsupport::LogCapture logs(kCoreLog);
    for (std::size_t len : {0u, 31u, 33u}) {
        auto m = offer();
        m.mutable_peer_offer()->mutable_peer_key()->set_ed25519(std::string(len, 'k'));
        push(m);
    }
    auto without = offer();
    without.mutable_peer_offer()->clear_peer_key();
    push(without);
    std::this_thread::sleep_for(bed.timings.offer_wait + 300ms);
    EXPECT_EQ(waiting(), 0u);
    EXPECT_EQ(logs.text().find("Initiator"), std::string::npos);
}

TEST_F(OfferResponder, ALaterOfferForTheSameKeyTakesTheWaiterOver) {
    testsupport::LogCapture logs(kCoreLog);
    push(offer("Erstes"));
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    push(offer("Zweites"));
    // The first is ended at once, not after its full wait: one answer per key.
    ASSERT_TRUE(eventually([&] {
        return logs.text().find("Angebot verdrängt: derselbe Schlüssel fragt erneut") != std::string::npos;
    }));
    ASSERT_TRUE(eventually([&] { return (*core)->answered_offers->taken() == 1; }));
    EXPECT_EQ(waiting(), 1u);
    // Held: a connection let go at once may end before the core takes it.
    auto conn = dial_core();
    ASSERT_TRUE(conn);
    const auto tags = first_session_event();
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->peer_name, "Zweites");
}

TEST_F(OfferResponder, TheResponderDialsTheInitiatorAtThePunchInstant) {
    // The initiator's endpoint sees the responder's dial: the probe that opens
    // the responder's NAT. Its own accept tells when it came.
    const auto initiator_addr = net::socket_addr_text(
        {asio::ip::make_address("127.0.0.1"), initiator.endpoint->local_address().port()});
    struct Case {
        const char* name;
        std::optional<std::int64_t> ahead_ms;
        long at_least_ms, below_ms;
    };
    const Case cases[] = {
        {"no instant: at once", std::nullopt, 0, 400},
        {"400 ms ahead", 400, 380, 900},
        {"10 s ahead is not waited for", 10'000, 0, 400},
    };
    for (const auto& c : cases) {
        auto m = offer();
        m.mutable_peer_offer()->add_lan_addrs(initiator_addr);
        if (c.ahead_ms)
            m.mutable_peer_offer()->mutable_punch_at()->set_unix_millis(rt::unix_millis_now() + *c.ahead_ms);
        const auto pushed = std::chrono::steady_clock::now();
        push(m);
        // The responder lets go of its dial at once, so the handshake may end
        // either way here; when it came is what counts.
        auto probe = bed.run(net::accept_connection(initiator.endpoint), 3s);
        ASSERT_TRUE(probe) << c.name;
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pushed)
                .count();
        EXPECT_GE(after, c.at_least_ms) << c.name;
        EXPECT_LT(after, c.below_ms) << c.name;
        if (*probe) {
            EXPECT_EQ((**probe).peer_key, (*core)->endpoint->device_key().public_key()) << c.name;
        }
    }
}

TEST_F(OfferResponder, AConnectionThroughTheRelayBecomesARelayedSession) {
    auto relay = testsupport::UdpRelay::start(bed.executor(), {}).value();
    auto m = offer();
    auto& token = *m.mutable_peer_offer()->mutable_relay();
    token.set_relay_addr(net::socket_addr_text(relay->address()));
    token.set_pair_id("paar");
    token.mutable_expires_at()->set_unix_millis(rt::unix_millis_now() + 60'000);
    push(m);
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    const auto core_key = (*core)->endpoint->device_key().public_key();
    auto relayed = bed.run(net::connect_via_relay(initiator.key, token, core_key, bed.timings.net), 5s);
    ASSERT_TRUE(relayed) << relayed.error().message();
    const auto listed = listed_session();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->path, session::ConnectionPath::Relay);
    EXPECT_EQ(listed->peer_name, "Laptop");
}

TEST_F(OfferResponder, TheInitiatorsConnectionTakesAnUnprovenPlaceLikeAnyOther) {
    // Every place the initiator's address may hold is taken by sessions that
    // have proved nothing yet: the oldest of them makes room.
    std::vector<UnprovenSessions::Slot> held;
    std::vector<int> made_room(bed.timings.unproven_per_address, 0);
    for (std::size_t i = 0; i < made_room.size(); ++i) {
        UnprovenSessions::Peer peer;
        peer.key = identity::DeviceKey::generate().public_key();
        peer.address = asio::ip::make_address("127.0.0.1");
        held.push_back(*(*core)->unproven->take(peer, [&made_room, i] { ++made_room[i]; }));
    }
    push(offer());
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    auto conn = dial_core();
    ASSERT_TRUE(conn) << conn.error().message();
    const auto listed = listed_session();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->peer_name, "Laptop");
    EXPECT_EQ(made_room[0], 1);
    EXPECT_FALSE(held[0].held());
    for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i].held()) << i;
}

TEST_F(OfferResponder, AnOfferOfTwentyThousandAddressesIsDialledAtOnlyAFew) {
    testsupport::DialTargets targets;
    auto m = offer();
    auto& o = *m.mutable_peer_offer();
    o.add_reflexive_addrs(targets.text("127.0.0.9"));
    for (int i = 0; i < 20'000; ++i)
        o.add_lan_addrs(targets.text("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    push(m);
    const std::size_t cap = bed.timings.offer_candidates;
    ASSERT_TRUE(eventually([&] { return targets.targets().size() >= cap; }));
    // All dials start together; a little longer shows there are no more.
    std::this_thread::sleep_for(300ms);
    const auto dialled = targets.targets();
    EXPECT_LE(dialled.size(), 16u);
    EXPECT_EQ(dialled.size(), cap);
    EXPECT_TRUE(dialled.count("127.0.0.9")) << "the reflexive address comes first";
    for (int i = 0; i + 1 < static_cast<int>(cap); ++i)
        EXPECT_TRUE(dialled.count("127.1.0." + std::to_string(i))) << i;
}

class OfferFlood : public OfferResponder {
protected:
    void SetUp() override {
        // Each answer waits far longer than the flood takes.
        bed.timings.offer_wait = 20s;
        OfferResponder::SetUp();
    }

    // An offer from a key of its own, asking from `seen` as the server saw it.
    protocol::RendezvousMessage stranger_offer(const identity::PublicKey& key, const std::string& seen) {
        auto m = offer("Fremder", std::nullopt);
        auto& o = *m.mutable_peer_offer();
        o.mutable_peer_key()->set_ed25519(bytes_of(key));
        o.add_reflexive_addrs(seen);
        return m;
    }
};

// Eight keys behind one address ask again and again, every place is theirs;
// a controller from elsewhere still gets its answer, keeps it through many
// more rounds of the flood, and its connection becomes the session. The
// crowd makes room only from itself, and the flood is logged once.
TEST_F(OfferFlood, ACrowdOfKeysCannotKeepTheRealInitiatorsOfferOut) {
    testsupport::LogCapture logs(kCoreLog);
    const std::size_t cap = bed.timings.offers_at_once;
    std::vector<identity::PublicKey> crowd;
    for (std::size_t i = 0; i < cap; ++i) crowd.push_back(identity::DeviceKey::generate().public_key());
    auto round = [&] {
        for (const auto& key : crowd) push(stranger_offer(key, "198.51.100.7:40000"));
    };
    round();
    ASSERT_TRUE(eventually([&] { return waiting() == cap; }));

    auto honest = offer("Laptop");
    honest.mutable_peer_offer()->add_reflexive_addrs(net::socket_addr_text(
        {asio::ip::make_address("127.0.0.1"), initiator.endpoint->local_address().port()}));
    push(honest);
    ASSERT_TRUE(eventually([&] { return logs.text().find("Angebot verdrängt") != std::string::npos; }));
    for (int r = 0; r < 5; ++r) round();
    // Fresh keys from the crowd's address change nothing either.
    identity::PublicKey last{};
    for (int i = 0; i < 20; ++i) {
        last = identity::DeviceKey::generate().public_key();
        push(stranger_offer(last, "198.51.100.7:1"));
    }
    // Offers are answered in the order they came: the last one waiting means
    // every one before it was taken on.
    ASSERT_TRUE(eventually([&] { return has_waiter(last); }, 10s));
    EXPECT_LE((*core)->answered_offers->taken(), cap);
    EXPECT_TRUE(has_waiter(initiator.key.public_key()));

    auto conn = dial_core();
    ASSERT_TRUE(conn) << conn.error().message();
    const auto listed = listed_session();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->peer_name, "Laptop") << "the offer's description: its answer was still waiting";
    EXPECT_EQ(logs.text().find("eingehende Direktverbindung"), std::string::npos);
    const auto text = logs.text();
    EXPECT_EQ(text.find("zu viele Angebote gleichzeitig offen"),
              text.rfind("zu viele Angebote gleichzeitig offen"))
        << "one line for the whole flood";
}

// A key on record here (it proved the password before) has places of its
// own: a flood of strangers from everywhere takes none of them.
TEST_F(OfferFlood, KeysOnRecordKeepTheirPlacesThroughAFlood) {
    ASSERT_TRUE((*core)->proven_peers->remember(initiator.key.public_key()));
    push(offer("Eigenes Gerät"));
    ASSERT_TRUE(eventually([&] { return waiting() == 1; }));
    for (int i = 0; i < 40; ++i)
        push(stranger_offer(identity::DeviceKey::generate().public_key(),
                            "203.0.113." + std::to_string(i + 1) + ":1"));
    ASSERT_TRUE(eventually([&] { return waiting() >= bed.timings.offers_at_once; }));
    auto conn = dial_core();
    ASSERT_TRUE(conn) << conn.error().message();
    const auto listed = listed_session();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->peer_name, "Eigenes Gerät");
}

// Everything relayed comes from the relay's one address. Strangers that
// connect through it and then say nothing hold a place each, by key, and
// make room for controllers that come through the same relay to prove the
// password; with every place taken the oldest staller goes, closed "busy".
struct RelayedCase {
    const char* name;
    std::size_t total;  // unproven places in all
    std::size_t stallers;
    std::size_t evicted;  // stallers made to give way by the controllers, one at a time
};

class RelayedStrangers : public OfferResponder, public ::testing::WithParamInterface<RelayedCase> {
protected:
    static constexpr std::string_view kPassword = "relay-geheim";

    void configure() override {
        bed.timings.session.hello = 30s;  // the stallers outlast the test
        bed.timings.unproven_total = GetParam().total;
        ASSERT_TRUE(
            store->store_secret(identity::kAccessPasswordSecret, identity::as_bytes(std::string(kPassword))));
    }

    // A connection from `key` through the relay, arranged by an offer.
    rt::Result<net::PeerConnection, net::NetError> through_relay(const identity::DeviceKey& key) {
        auto m = offer("Über Relay", std::nullopt);
        auto& o = *m.mutable_peer_offer();
        o.mutable_peer_key()->set_ed25519(bytes_of(key.public_key()));
        auto& token = *o.mutable_relay();
        token.set_relay_addr(net::socket_addr_text(relay->address()));
        token.set_pair_id("paar-" + std::to_string(++pairs));
        token.mutable_expires_at()->set_unix_millis(rt::unix_millis_now() + 60'000);
        push(m);
        EXPECT_TRUE(eventually([&] { return has_waiter(key.public_key()); }));
        return bed.run(
            net::connect_via_relay(key, token, (*core)->endpoint->device_key().public_key(), bed.timings.net),
            5s);
    }

    std::shared_ptr<testsupport::UdpRelay> relay = testsupport::UdpRelay::start(bed.executor(), {}).value();
    int pairs = 0;
};

TEST_P(RelayedStrangers, StallersThroughTheRelayKeepNoControllerOut) {
    const auto& c = GetParam();
    ASSERT_GE(bed.timings.unproven_per_address, c.stallers) << "more than the relay's address may hold";
    std::vector<net::PeerConnection> stallers;
    for (std::size_t i = 0; i < c.stallers; ++i) {
        auto held = through_relay(identity::DeviceKey::generate());
        ASSERT_TRUE(held) << held.error().message();
        stallers.push_back(std::move(*held));
    }
    ASSERT_TRUE(eventually([&] { return (*core)->unproven->total() == c.stallers; }));
    for (int i = 0; i < 8; ++i) {
        const auto key = identity::DeviceKey::generate();
        auto conn = through_relay(key);
        ASSERT_TRUE(conn) << i << ": " << conn.error().message();
        auto [events, ignored] = rt::channel<session::SessionEvent>(kSessionEventCapacity);
        auto opened = bed.run(session::open_controller_session(
            std::move(*conn), key.public_key(), protocol::own_device_info(std::nullopt, "Steuerndes Gerät"),
            std::optional<std::string>(std::string(kPassword)), std::move(events), bed.timings.session));
        ASSERT_TRUE(opened) << i << ": " << opened.error().message();
        opened->stop.request();
    }
    const auto busy = [&] {
        std::size_t n = 0;
        for (auto& s : stallers) {
            const auto why = s.connection->close_reason();
            n += why && why->reason == "busy";
        }
        return n;
    };
    EXPECT_TRUE(eventually([&] { return busy() == c.evicted; })) << busy();
    // A controller's place is given back once its session's Active event is
    // forwarded, a moment after the controller itself saw Granted.
    EXPECT_TRUE(eventually([&] { return (*core)->unproven->total() == c.stallers - c.evicted; }))
        << (*core)->unproven->total();
}

INSTANTIATE_TEST_SUITE_P(Places, RelayedStrangers,
                         ::testing::Values(RelayedCase{"spare", 32, 4, 0}, RelayedCase{"all_taken", 4, 4, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestavon::core

// The rendezvous loop of a started core against the test rendezvous server:
// online and offline events, the waits between cycles, an ID the server
// rejects, a lost announcement, a server that is down and what the status
// says about each, offers arriving faster than they are answered, and the
// end of it all at shutdown.

#include "service/rendezvous_loop.h"
#include "service/core_state.h"

#include <gtest/gtest.h>

#include "net/base/socket_addr_text.h"
#include "service/log_target.h"
#include "service_fixture.h"
#include "support/general/log_capture.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;
using testing::ScriptedKeyStore;
using testsupport::Exchange;
using testsupport::ScriptedReply;

protocol::RendezvousMessage server_error(int code, const std::string& detail) {
    protocol::RendezvousMessage m;
    m.mutable_error()->set_code(static_cast<protocol::ErrorCode>(code));
    m.mutable_error()->set_detail(detail);
    return m;
}
protocol::RendezvousMessage ack(const std::string& reflexive,
                                std::optional<std::pair<int, std::string>> error) {
    protocol::RendezvousMessage m;
    m.mutable_announce_ack()->set_reflexive_addr(reflexive);
    if (error) {
        m.mutable_announce_ack()->mutable_error()->set_code(static_cast<protocol::ErrorCode>(error->first));
        m.mutable_announce_ack()->mutable_error()->set_detail(error->second);
    }
    return m;
}
protocol::RendezvousMessage registered(std::uint64_t id) {
    protocol::RendezvousMessage m;
    m.mutable_registered()->mutable_device_id()->set_value(id);
    return m;
}
protocol::RendezvousMessage offer_from(std::uint8_t key_byte) {
    protocol::RendezvousMessage m;
    auto& o = *m.mutable_peer_offer();
    o.mutable_peer_key()->set_ed25519(std::string(32, static_cast<char>(key_byte)));
    o.mutable_peer()->set_name("Laptop");
    return m;
}

using Online = event::Rendezvous;

class RendezvousLoop : public ::testing::Test {
protected:
    // A core whose rendezvous loop starts once its events are logged.
    std::pair<Core, EventLog> start() {
        auto core = bed.bare(store, bed.rendezvous());
        EventLog log(bed.executor(), core.subscribe());
        bed.run_rendezvous_loop(core);
        return {std::move(core), std::move(log)};
    }
    std::size_t waiting_offers(const Core& core) {
        return bed.run([](Core c) -> asio::awaitable<std::size_t> {
            auto waiters = co_await c->offer_waiters.lock();
            co_return waiters->size();
        }(core));
    }

    testing::ServiceBed bed;
    std::shared_ptr<ScriptedKeyStore> store = std::make_shared<ScriptedKeyStore>();
};

TEST_F(RendezvousLoop, RegistersAnnouncesAndIsOnlineAtOnce) {
    bed.server();
    testsupport::LogCapture logs(kCoreLog);
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    const auto port = core->endpoint->local_address().port();
    const auto reflexive = net::socket_addr_text({asio::ip::make_address("127.0.0.1"), port});
    EXPECT_EQ(log.of<Online>().front(), (Online{true, reflexive, std::nullopt}));
    EXPECT_EQ(log.of<event::Registered>().size(), 1u);
    EXPECT_EQ(*bed.run(core->reflexive_addr.read()), reflexive);
    EXPECT_NE(logs.text().find("am Rendezvous angemeldet reflexive=" + reflexive), std::string::npos);

    const auto announced = bed.server().received(Exchange::Announce);
    ASSERT_EQ(announced.size(), 1u);
    const auto& a = announced[0].message.announce();
    EXPECT_EQ(a.device_id().value(), bed.run(core.device_id()).value());
    EXPECT_EQ(a.name(), "Büro");
    EXPECT_EQ(a.protocol_version().major(), 1u);
    // Only addresses an IPv4 socket answers at, none of them loopback, each
    // with the endpoint's port.
    for (const auto& text : a.lan_addrs()) {
        auto addr = net::parse_socket_addr(text);
        ASSERT_TRUE(addr) << text;
        EXPECT_TRUE(addr->address().is_v4()) << text;
        EXPECT_FALSE(addr->address().is_loopback()) << text;
        EXPECT_EQ(addr->port(), port) << text;
    }
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, AcknowledgementWithCodeZeroOrAnEmptyAddressIsAccepted) {
    bed.server().script(Exchange::Announce, ScriptedReply::reply(ack("203.0.113.7:40000", {{0, "egal"}})));
    bed.server().script(Exchange::Announce, ScriptedReply::reply(ack("", std::nullopt)));
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    EXPECT_EQ(log.of<Online>()[0], (Online{true, "203.0.113.7:40000", std::nullopt}));
    EXPECT_EQ(*bed.run(core->reflexive_addr.read()), "203.0.113.7:40000");
    // The server ends that announcement; the next one is acknowledged with
    // an empty address, which is taken as it is.
    const auto id = bed.run(core.device_id()).value();
    ASSERT_TRUE(eventually([&] { return bed.server().finish_announce(id); }));
    ASSERT_TRUE(log.wait_count<Online>(3));
    EXPECT_EQ(log.of<Online>()[1], (Online{false, "203.0.113.7:40000", "Stream geschlossen"}));
    EXPECT_EQ(log.of<Online>()[2], (Online{true, "", std::nullopt}));
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, RegistrationFailuresWaitTheDelayThenDoubleIt) {
    for (int i = 0; i < 3; ++i)
        bed.server().script(Exchange::Register, ScriptedReply::reply(server_error(11, "db")));
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(4, 10s));
    const auto events = log.of<Online>();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(events[i], (Online{false, std::nullopt, "Rendezvous: Internal: db"})) << i;
    EXPECT_TRUE(events[3].online);
    // 2, 4 and 8 s, shrunk to 60, 120 and 240 ms; a little early is the
    // timer's granularity, never a skipped wait.
    const auto gaps = log.gaps_ms<Online>();
    ASSERT_EQ(gaps.size(), 3u);
    EXPECT_GE(gaps[0], 55);
    EXPECT_GE(gaps[1], 115);
    EXPECT_GE(gaps[2], 235);
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 4u);
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, AnnouncementFailuresDoubleFirstAndKeepTheId) {
    for (int i = 0; i < 4; ++i)
        bed.server().script(Exchange::Announce, ScriptedReply::reply(server_error(2, "")));
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(5, 10s));
    const auto events = log.of<Online>();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(events[i], (Online{false, std::nullopt, "Rendezvous: DeviceOffline"})) << i;
    EXPECT_TRUE(events[4].online);
    // 4, 8, 16 and 30 s, shrunk: 120, 240, 480 and the cap of 500 ms.
    const auto gaps = log.gaps_ms<Online>();
    ASSERT_EQ(gaps.size(), 4u);
    EXPECT_GE(gaps[0], 115);
    EXPECT_GE(gaps[1], 235);
    EXPECT_GE(gaps[2], 475);
    EXPECT_GE(gaps[3], 495);
    EXPECT_LT(gaps[3], gaps[2] + 400);
    // One registration: the ID stays.
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 1u);
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, RejectedIdIsDroppedAndRegisteredAnew) {
    testsupport::LogCapture logs(kCoreLog);
    bed.server().script(Exchange::Announce, ScriptedReply::reply(ack("203.0.113.7:1", {{5, "unknown"}})));
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(2));
    EXPECT_EQ(log.of<Online>()[0], (Online{false, std::nullopt, "Rendezvous: AuthFailed: unknown"}));
    EXPECT_TRUE(log.of<Online>()[1].online);
    EXPECT_NE(logs.text().find("Device-ID vom Rendezvous nicht anerkannt, registriere neu"),
              std::string::npos);
    const auto regs = log.of<event::Registered>();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_NE(regs[0].device_id, regs[1].device_id);
    EXPECT_EQ(store->load_device_id().value(), regs[1].device_id);
    EXPECT_GE(log.gaps_ms<Online>()[0], 25);
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, RejectedIdThatCannotBeDroppedIsRetriedWithTheDoublingDelay) {
    testsupport::LogCapture logs(kCoreLog);
    for (int i = 0; i < 3; ++i)
        bed.server().script(Exchange::Announce, ScriptedReply::reply(server_error(5, "")));
    store->delete_id_error = identity::KeyStoreError::access("schreibgeschützt");
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(4, 10s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log.of<Online>()[i].detail, "Rendezvous: AuthFailed") << i;
    EXPECT_TRUE(log.of<Online>()[3].online);
    const auto gaps = log.gaps_ms<Online>();
    EXPECT_GE(gaps[0], 115);
    EXPECT_GE(gaps[1], 235);
    EXPECT_GE(gaps[2], 475);
    EXPECT_NE(
        logs.text().find("ID konnte nicht verworfen werden error=Schlüsselspeicher-Zugriff fehlgeschlagen: "
                         "schreibgeschützt"),
        std::string::npos);
    // The same ID announced each time, never registered again.
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 1u);
    EXPECT_TRUE(bed.run(core.device_id()).has_value());
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, LostAnnouncementIsReportedWithTheLastAddressAndRenewed) {
    testsupport::LogCapture logs(kCoreLog);
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    const auto id = bed.run(core.device_id()).value();
    const auto reflexive = log.of<Online>()[0].reflexive_addr;
    // A message that is no offer is skipped; the announcement stays.
    ASSERT_TRUE(eventually([&] { return bed.server().push(id, registered(id)); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.of<Online>().size(), 1u);
    ASSERT_TRUE(bed.server().finish_announce(id));
    ASSERT_TRUE(log.wait_count<Online>(3));
    EXPECT_EQ(log.of<Online>()[1], (Online{false, reflexive, "Stream geschlossen"}));
    EXPECT_TRUE(log.of<Online>()[2].online);
    EXPECT_GE(log.gaps_ms<Online>()[1], 55);
    EXPECT_NE(logs.text().find("Rendezvous-Anmeldung verloren, verbinde neu error=Stream geschlossen"),
              std::string::npos);
    bed.run(shutdown(core));
}

// What the status says in each phase, read at the event that ends it: a
// server that never answers is unreachable within the limit of one
// exchange (the handshake alone would wait a minute), said once in the log
// however often it is retried; an announcement that was online and ended is
// lost, not unreachable.
TEST_F(RendezvousLoop, TheStatusTellsADownServerFromALostAnnouncement) {
    using Phase = RendezvousPhase;
    testsupport::LogCapture logs(kCoreLog);
    bed.timings.net.handshake_timeout = 60s;
    // Bound and never read: the server's address swallows every packet.
    asio::ip::udp::socket silent(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto down = bed.bare(store, RendezvousConfig{net::RendezvousAddress(silent.local_endpoint()),
                                                 identity::DeviceKey::generate().public_key()});
    EXPECT_EQ(bed.run(down.status()).rendezvous_standing,
              (RendezvousStanding{Phase::Connecting, std::nullopt}));
    {
        EventLog log(bed.executor(), down.subscribe());
        bed.run_rendezvous_loop(down);
        ASSERT_TRUE(log.wait_count<Online>(3, 20s));
        for (const auto& e : log.of<Online>())
            EXPECT_EQ(e, (Online{false, std::nullopt, "Rendezvous-Server nicht erreichbar"}));
        EXPECT_EQ(bed.run(down.status()).rendezvous_standing,
                  (RendezvousStanding{Phase::Unreachable, "Rendezvous-Server nicht erreichbar"}));
    }
    const auto text = logs.text();
    const std::string line =
        "keine Anmeldung am Rendezvous, neuer Versuch folgt error=Rendezvous-Server nicht erreichbar";
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    bed.run(shutdown(down));

    // The next announcement waits long enough for the status to be read.
    bed.timings.rendezvous_lost_retry = 60s;
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    EXPECT_EQ(bed.run(core.status()).rendezvous_standing, (RendezvousStanding{Phase::Online, std::nullopt}));
    const auto id = bed.run(core.device_id()).value();
    ASSERT_TRUE(bed.server().finish_announce(id));
    ASSERT_TRUE(log.wait_count<Online>(2));
    EXPECT_EQ(bed.run(core.status()).rendezvous_standing,
              (RendezvousStanding{Phase::Lost, "Stream geschlossen"}));
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, EveryOfferOfAFloodIsAnswered) {
    // Room to answer them all: what is tested is that the queue loses none.
    bed.timings.offers_at_once = 40;
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    const auto id = bed.run(core.device_id()).value();
    for (int i = 1; i <= 40; ++i)
        ASSERT_TRUE(
            eventually([&] { return bed.server().push(id, offer_from(static_cast<std::uint8_t>(i))); }));
    // Each waits for its initiator: none was dropped on the way.
    EXPECT_TRUE(eventually([&] { return waiting_offers(core) == 40; }));
    bed.run(shutdown(core));
}

TEST_F(RendezvousLoop, ShutdownEndsTheLoopAndEverythingItStartedAndReleasesTheState) {
    auto [core, log] = start();
    ASSERT_TRUE(log.wait_count<Online>(1));
    const auto id = bed.run(core.device_id()).value();
    // An offer with a relay that never answers keeps its relay task busy.
    auto with_relay = offer_from(9);
    with_relay.mutable_peer_offer()->mutable_relay()->set_relay_addr("127.0.0.1:9");
    ASSERT_TRUE(eventually([&] { return bed.server().push(id, with_relay); }));
    ASSERT_TRUE(eventually([&] { return waiting_offers(core) == 1; }));

    std::weak_ptr<CoreInner> state = core.shared();
    bed.run(shutdown(core));
    core = Core(nullptr);
    // Nothing of the old core holds its state any more; no cycle runs on to
    // publish offline events on its broadcast.
    EXPECT_TRUE(eventually([&] { return state.expired(); }));
    const auto seen = log.size();
    bed.server().close_connections();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(log.size(), seen);
}

}  // namespace
}  // namespace kestavon::core

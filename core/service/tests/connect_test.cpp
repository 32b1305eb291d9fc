// Outgoing connects between cores in one process on loopback: the LAN route
// with a LAN table the test fills, the rendezvous route through the test
// server (hole punching on loopback, the test relay where the test makes
// punching fail), their failures, the order of the session's events, and a
// LAN entry that announces another device's ID.

#include "service/connect.h"

#include <gtest/gtest.h>

#include "identity/device_id.h"
#include "net/base/socket_addr_text.h"
#include "net/discovery/discovery_record.h"
#include "protocol/constants.h"
#include "runtime/clock.h"
#include "service/core_state.h"
#include "service/incoming.h"
#include "service/log_target.h"
#include "service/registration.h"
#include "service_fixture.h"
#include "session/session_json.h"
#include "support/general/log_capture.h"
#include "support/net/dial_targets.h"
#include "support/net/fake_mdns_facility.h"
#include "support/net/udp_relay.h"
#include "support/session/allowing_access_handler.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::eventually;
using testsupport::Exchange;
using testsupport::ScriptedReply;

std::string bytes_of(const identity::PublicKey& k) {
    return std::string(k.begin(), k.end());
}
identity::PublicKey key_of(const Core& core) {
    return core->endpoint->device_key().public_key();
}

// The states and the end of one session, as its core events tell them.
std::vector<std::string> story(const EventLog& log, std::uint64_t session_id) {
    std::vector<std::string> out;
    for (const auto& e : log.of<event::Session>())
        if (e.id == session_id) out.push_back(session::to_json_text(e.event));
    return out;
}
const std::string kResolving = R"({"kind":"state","state":{"state":"resolving"}})";
const std::string kPunching = R"({"kind":"state","state":{"state":"punching"}})";
const std::string kRelaying = R"({"kind":"state","state":{"state":"relaying"}})";

// Whether any session's events told `state` yet.
bool any_session_in(const EventLog& log, const std::string& state) {
    for (const auto& e : log.of<event::Session>())
        if (session::to_json_text(e.event) == state) return true;
    return false;
}
const std::string kAuthenticating = R"({"kind":"state","state":{"state":"authenticating"}})";
const std::string kWaitingApproval = R"({"kind":"waiting_approval"})";
const std::string kActiveLan = R"({"kind":"state","state":{"state":"active","path":"lan"}})";
std::string closed_error(const std::string& detail) {
    return R"({"kind":"closed","reason":"error","detail":")" + detail + R"("})";
}
const std::string kNoPath = "Kein Pfad zum Gerät gefunden (LAN, direkt und Relay fehlgeschlagen)";

// A core whose LAN table the test fills through a fake mDNS facility.
struct LanCore {
    std::shared_ptr<testsupport::FakeMdnsState> mdns = std::make_shared<testsupport::FakeMdnsState>();
    std::optional<Core> core;

    // What a device announcing `id`, `key` at `addrs` looks like on the LAN.
    void sees(std::optional<std::uint64_t> id, const identity::PublicKey& key,
              const std::vector<asio::ip::udp::endpoint>& addrs, const std::string& name) {
        net::LanAnnouncement a{id, name, key, protocol::OWN_OS,
                               addrs.empty() ? std::uint16_t{1} : addrs[0].port()};
        auto record = net::service_info(a).value();
        net::MdnsResolved resolved{record.full_name, {}, a.port, record.txt};
        for (const auto& addr : addrs) resolved.addresses.push_back(addr.address());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mdns->mutex);
            return mdns->events != nullptr;
        }));
        std::shared_ptr<net::MdnsEventStream> events;
        {
            std::lock_guard lock(mdns->mutex);
            events = mdns->events;
        }
        ASSERT_TRUE(events->push(resolved));
        ASSERT_TRUE(eventually([&] { return (*core)->discovery->directory().find_by_key(key).has_value(); }));
    }
};

class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        bed.timings.session.control_stream = 2s;
        bed.timings.session.hello = 2s;
    }

    Core start(bool with_server, std::shared_ptr<identity::KeyStore> store = nullptr) {
        if (!store) store = std::make_shared<testing::ScriptedKeyStore>();
        return bed.start(
            bed.config(std::move(store), with_server ? std::optional(bed.rendezvous()) : std::nullopt));
    }
    LanCore start_lan(bool with_server, std::shared_ptr<identity::KeyStore> store = nullptr) {
        LanCore lan;
        if (!store) store = std::make_shared<testing::ScriptedKeyStore>();
        auto c = bed.config(std::move(store), with_server ? std::optional(bed.rendezvous()) : std::nullopt);
        c.make_mdns = [state = lan.mdns]() -> rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError> {
            return std::unique_ptr<net::MdnsFacility>(
                std::make_unique<testsupport::FakeMdnsFacility>(state));
        };
        lan.core.emplace(bed.start(std::move(c)));
        return lan;
    }
    std::uint64_t online_id(const Core& core) {
        EventLog log(bed.executor(), core.subscribe());
        if (!eventually([&] { return bed.run(core.device_id()).has_value(); }))
            throw std::runtime_error("no ID");
        auto id = *bed.run(core.device_id());
        eventually([&] { return bed.server().registry().presence_of(id).has_value(); });
        return id;
    }
    // The target and the core that connects to it, both online at the test server.
    struct OnlinePair {
        Core target;
        std::uint64_t target_id;
        Core core;
    };
    OnlinePair online_pair() {
        auto target = start(true);
        const auto id = online_id(target);
        auto core = start(true);
        online_id(core);
        return {std::move(target), id, std::move(core)};
    }
    // A target that lets every controller in; `store` may hold its ID.
    Core approving_target(bool with_server, std::shared_ptr<identity::KeyStore> store = nullptr) {
        auto target = start(with_server, std::move(store));
        approve_everyone(target);
        return target;
    }
    void approve_everyone(const Core& target) {
        bed.run(target.set_access_handler(
            std::make_shared<testsupport::AllowingAccessHandler>(testsupport::remote_control_only())));
    }
    // Why a dialled connection was closed, or none within the bound. The close
    // can come before the dialler has seen its handshake confirmed; the dial
    // then fails with it.
    std::optional<net::ConnectionError> closed_reason(const rt::Result<net::PeerConnection, net::NetError>& dialled) {
        if (!dialled) {
            const auto* why = dialled.error().connection_error();
            return why ? std::optional(*why) : std::nullopt;
        }
        return bed.run(dialled->connection->closed(), 5s);
    }
    rt::Result<std::uint64_t, UiError> connect_to(const Core& from, std::uint64_t target,
                                                  std::optional<std::string> password = std::nullopt) {
        return bed.run(connect(from, target, std::move(password)), 15s);
    }

    testing::ServiceBed bed;
};

TEST_F(Connect, TheTargetMustBeADeviceIdAndNothingHappensWhenItIsNot) {
    auto core = start(false);
    EventLog log(bed.executor(), core.subscribe());
    struct Case {
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {"12345678", "Device-ID muss genau 9 Ziffern haben"},
        {"1234567890", "Device-ID muss genau 9 Ziffern haben"},
        {"012345678", "Device-ID muss genau 9 Ziffern haben"},
        {"12345678a", "Device-ID enthält ungültige Zeichen"},
        {"123456781", "Prüfziffer der Device-ID stimmt nicht"},
        {"", "Device-ID muss genau 9 Ziffern haben"},
    };
    for (const auto& c : cases) {
        auto r = bed.run(session_connect(core, c.target, std::nullopt));
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), ui_error("invalid_device_id", c.message)) << c.target;
    }
    // Written in blocks, with blanks around it: the nine digits, which reach the
    // next step (no LAN, no server).
    for (const char* ok : {"123-456-782", " 123 456 782 ", "123456782"}) {
        auto r = bed.run(session_connect(core, ok, std::nullopt));
        ASSERT_FALSE(r) << ok;
        EXPECT_EQ(r.error().code, "no_rendezvous") << ok;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.size(), 0u);
    // No session id was used up.
    EXPECT_EQ(core->sessions.next_id(), 1u);
}

TEST_F(Connect, NotOnTheLanAndNoServerFailsBeforeAnySession) {
    auto core = start(false);
    EventLog log(bed.executor(), core.subscribe());
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              ui_error("no_rendezvous",
                       "Gerät nicht im lokalen Netz gefunden und kein Rendezvous-Server konfiguriert"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.size(), 0u);
}

TEST_F(Connect, ARegistrationThatFailsBeforeTheRendezvousRouteEndsTheConnectWithoutSession) {
    for (int i = 0; i < 8; ++i)
        bed.server().script(Exchange::Register, ScriptedReply::reply([] {
                                protocol::RendezvousMessage m;
                                m.mutable_error()->set_code(protocol::ERROR_CODE_INTERNAL);
                                return m;
                            }()));
    auto core = start(true);
    EventLog log(bed.executor(), core.subscribe());
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("network", "Rendezvous: Internal"));
    EXPECT_TRUE(log.of<event::Session>().empty());
    bed.run(shutdown(core));
}

// The server's address swallows every packet: the connect says the server
// is not reachable within the limit of one exchange, not after the
// handshake's minute and not as a dropped connection.
TEST_F(Connect, AServerThatIsDownIsReportedAsUnreachable) {
    bed.timings.net.handshake_timeout = 60s;
    asio::ip::udp::socket silent(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto core = bed.start(bed.config(std::make_shared<testing::ScriptedKeyStore>(),
                                     RendezvousConfig{net::RendezvousAddress(silent.local_endpoint()),
                                                      identity::DeviceKey::generate().public_key()}));
    EventLog log(bed.executor(), core.subscribe());
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("network", "Rendezvous-Server nicht erreichbar"));
    EXPECT_TRUE(log.of<event::Session>().empty());
    bed.run(shutdown(core));
}

TEST_F(Connect, ALanDeviceWithoutAddressesFindsNoPath) {
    testsupport::LogCapture logs(kCoreLog);
    auto lan = start_lan(false);
    auto& core = *lan.core;
    EventLog log(bed.executor(), core.subscribe());
    const auto other = identity::DeviceKey::generate().public_key();
    lan.sees(123456782, other, {}, "Werkstatt");
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("no_path", kNoPath));
    ASSERT_TRUE(eventually([&] { return story(log, 1).size() == 3; }));
    EXPECT_EQ(story(log, 1), (std::vector<std::string>{kResolving, kPunching, closed_error(kNoPath)}));
    // The events kept the name the session started with.
    EXPECT_EQ(log.of<event::Session>()[0].peer_name, "123 456 782");
    EXPECT_NE(logs.text().find(
                  "Ziel im LAN gefunden, Direktverbindung ohne Server target=123456782 peer=Werkstatt"),
              std::string::npos);
    EXPECT_EQ(logs.text().find("versuche Vermittlung"), std::string::npos);
    bed.run(shutdown(core));
}

TEST_F(Connect, NoPathOnTheLanFallsBackToTheServer) {
    testsupport::LogCapture logs(kCoreLog);
    bed.server();
    // The announced key is the one on record, so the LAN route is taken.
    auto store = std::make_shared<testing::ScriptedKeyStore>();
    const auto announced = identity::DeviceKey::generate().public_key();
    ASSERT_TRUE(KnownPeerKeys(store).remember(123456782, announced));
    auto lan = start_lan(true, store);
    auto& core = *lan.core;
    EventLog log(bed.executor(), core.subscribe());
    lan.sees(123456782, announced, {}, "Werkstatt");
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    // The server has never given out that ID.
    EXPECT_EQ(r.error().code, "device_unknown");
    EXPECT_NE(logs.text().find("LAN-Direktverbindung fehlgeschlagen, versuche Vermittlung error=no_path: " +
                               kNoPath),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return story(log, 1).size() == 3; }));
    EXPECT_EQ(story(log, 1),
              (std::vector<std::string>{kResolving, kPunching, closed_error(r.error().message)}));
    EXPECT_EQ(bed.server().received(Exchange::Connect).size(), 1u);
    bed.run(shutdown(core));
}

TEST_F(Connect, ALanEntryThatContradictsTheKnownKeyIsNeverDialled) {
    testsupport::LogCapture logs(kCoreLog);
    auto store = std::make_shared<testing::ScriptedKeyStore>();
    const auto genuine = identity::DeviceKey::generate().public_key();
    ASSERT_TRUE(KnownPeerKeys(store).remember(123456782, genuine));
    auto lan = start_lan(true, store);
    auto& core = *lan.core;
    // The impostor: an endpoint of the test's own that records any dial.
    auto impostor_key = identity::DeviceKey::generate();
    asio::ip::udp::socket socket(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto impostor = net::make_endpoint(std::move(socket), impostor_key, bed.timings.net).value();
    lan.sees(123456782, impostor_key.public_key(),
             {{asio::ip::make_address("127.0.0.1"), impostor->local_address().port()}}, "Echtes Gerät");
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    // The rendezvous route instead: the server knows no such device.
    EXPECT_EQ(r.error().code, "device_unknown");
    EXPECT_NE(logs.text().find("LAN-Eintrag mit fremdem Schlüssel übergangen target=123456782"),
              std::string::npos);
    EXPECT_EQ(logs.text().find("Ziel im LAN gefunden"), std::string::npos);
    EXPECT_EQ(impostor->connection_count(), 0u);
    bed.run(shutdown(core));
}

TEST_F(Connect, AnOfferWithoutAUsableKeyEndsTheConnect) {
    auto [target, id, core] = online_pair();
    EventLog log(bed.executor(), core.subscribe());
    protocol::RendezvousMessage offer;
    offer.mutable_peer_offer()->mutable_peer_key()->set_ed25519(std::string(31, 'k'));
    bed.server().script(Exchange::Connect, ScriptedReply::reply(offer));
    auto r = connect_to(core, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("rendezvous", "Angebot ohne Schlüssel"));
    ASSERT_TRUE(eventually([&] { return story(log, 1).size() == 2; }));
    EXPECT_EQ(story(log, 1), (std::vector<std::string>{kResolving, closed_error("Angebot ohne Schlüssel")}));
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

TEST_F(Connect, APunchRaceWithoutAnswerAndWithoutRelayFindsNoPath) {
    auto [target, id, core] = online_pair();
    EventLog log(bed.executor(), core.subscribe());
    protocol::RendezvousMessage offer;
    auto& o = *offer.mutable_peer_offer();
    o.mutable_peer_key()->set_ed25519(bytes_of(key_of(target)));
    o.add_lan_addrs("127.0.0.1:9");
    o.add_lan_addrs("rv.example:1");  // no address: skipped
    bed.server().script(Exchange::Connect, ScriptedReply::reply(offer));
    auto r = connect_to(core, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("no_path", kNoPath));
    ASSERT_TRUE(eventually([&] { return story(log, 1).size() == 3; }));
    EXPECT_EQ(story(log, 1), (std::vector<std::string>{kResolving, kPunching, closed_error(kNoPath)}));
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

TEST_F(Connect, AnOfferOfTwentyThousandAddressesIsDialledAtOnlyAFew) {
    // A controlled device registered at the server announces what it likes;
    // the controller bounds what it dials as the responder does.
    auto [target, id, core] = online_pair();
    testsupport::DialTargets targets;
    protocol::RendezvousMessage offer;
    auto& o = *offer.mutable_peer_offer();
    o.mutable_peer_key()->set_ed25519(bytes_of(key_of(target)));
    o.add_reflexive_addrs(targets.text("127.0.0.9"));
    o.add_reflexive_addrs("0.0.0.0:" + std::to_string(targets.port()));
    o.add_reflexive_addrs("224.0.0.1:" + std::to_string(targets.port()));
    for (int i = 0; i < 20'000; ++i)
        o.add_lan_addrs(targets.text("127.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)));
    bed.server().script(Exchange::Connect, ScriptedReply::reply(offer));
    auto r = connect_to(core, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("no_path", kNoPath));
    // The race has ended: every dial it made has sent its first datagram.
    const auto dialled = targets.targets();
    EXPECT_EQ(dialled.size(), bed.timings.offer_candidates);
    EXPECT_TRUE(dialled.count("127.0.0.9"));
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

TEST_F(Connect, ARelayThatRefusesEndsInNoPathWithItsReasonLogged) {
    testsupport::LogCapture logs(kCoreLog);
    auto relay = testsupport::UdpRelay::start(bed.executor(), {}).value();
    relay->script(testsupport::BindResponse::refuse("voll"));
    auto [target, id, core] = online_pair();
    EventLog log(bed.executor(), core.subscribe());
    protocol::RendezvousMessage offer;
    auto& o = *offer.mutable_peer_offer();
    o.mutable_peer_key()->set_ed25519(bytes_of(key_of(target)));
    o.mutable_relay()->set_relay_addr(net::socket_addr_text(relay->address()));
    bed.server().script(Exchange::Connect, ScriptedReply::reply(offer));
    auto r = connect_to(core, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ui_error("no_path", kNoPath));
    ASSERT_TRUE(eventually([&] { return story(log, 1).size() == 4; }));
    EXPECT_EQ(story(log, 1),
              (std::vector<std::string>{kResolving, kPunching, kRelaying, closed_error(kNoPath)}));
    EXPECT_NE(logs.text().find("Relay-Pfad fehlgeschlagen error=Relay hat die Anmeldung abgelehnt: voll"),
              std::string::npos);
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

TEST_F(Connect, OnTheLanTheSessionOpensWithoutAskingTheServer) {
    testsupport::LogCapture logs(kCoreLog);
    auto target_store = std::make_shared<testing::ScriptedKeyStore>();
    ASSERT_TRUE(target_store->store_device_id(123456782));
    auto target = approving_target(false, target_store);
    // With a server at hand, which the LAN route must not need once the
    // target's key is on record.
    auto store = std::make_shared<testing::ScriptedKeyStore>();
    ASSERT_TRUE(KnownPeerKeys(store).remember(123456782, key_of(target)));
    auto lan = start_lan(true, store);
    auto& core = *lan.core;
    EventLog log(bed.executor(), core.subscribe());
    lan.sees(123456782, key_of(target), {testing::address_of(target)}, "Werkstatt");

    auto r = connect_to(core, 123456782);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(eventually([&] { return story(log, *r).size() >= 5; }));
    auto events = story(log, *r);
    events.resize(5);  // the session's statistics follow
    EXPECT_EQ(events,
              (std::vector<std::string>{kResolving, kPunching, kAuthenticating, kWaitingApproval, kActiveLan}));
    // The events keep the name the session started with; the registry has the LAN name.
    EXPECT_EQ(log.of<event::Session>()[0].peer_name, "123 456 782");
    auto listed = bed.run(core.list_sessions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, *r);
    EXPECT_EQ(listed[0].role, SessionRole::Controller);
    EXPECT_EQ(listed[0].peer_name, "Werkstatt");
    EXPECT_EQ(listed[0].peer_id, std::optional<std::uint64_t>(123456782));
    EXPECT_EQ(listed[0].path, session::ConnectionPath::Lan);
    EXPECT_TRUE(listed[0].peer_confirmed);

    EXPECT_TRUE(bed.server().received(Exchange::Connect).empty());
    EXPECT_NE(logs.text().find(
                  "Ziel im LAN gefunden, Direktverbindung ohne Server target=123456782 peer=Werkstatt"),
              std::string::npos);
    EXPECT_EQ(logs.text().find("versuche Vermittlung"), std::string::npos);
    EXPECT_EQ(core->known_peers.lookup(123456782), key_of(target));
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

TEST_F(Connect, ThroughTheServerTheSessionOpensAndThePeersProbesAreClosed) {
    testsupport::LogCapture logs(kCoreLog);
    // Long enough to still hold the peer's key when the test dials with it.
    bed.timings.probe_key_hold = 20s;
    auto [target, id, core] = online_pair();
    approve_everyone(target);
    EventLog log(bed.executor(), core.subscribe());
    auto r = connect_to(core, id);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_TRUE(eventually([&] { return story(log, *r).size() >= 5; }));
    auto events = story(log, *r);
    events.resize(5);
    EXPECT_EQ(events,
              (std::vector<std::string>{kResolving, kPunching, kAuthenticating, kWaitingApproval, kActiveLan}));
    // The server vouched for the target's key.
    EXPECT_EQ(core->known_peers.lookup(id), key_of(target));
    EXPECT_EQ(bed.server().received(Exchange::Connect).size(), 1u);

    // A dial from the peer's key while it is held, as the peer's punch
    // responder makes them: closed as a probe, never a session.
    auto probe = bed.run(net::dial(target->endpoint, testing::address_of(core), key_of(core)));
    const auto why = closed_reason(probe);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, net::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why->code, 0u);
    EXPECT_EQ(why->reason, kCloseProbe);

    // Neither that dial nor the responder's own became a session here.
    EXPECT_EQ(core->unproven->total(), 0u);
    auto listed = bed.run(core.list_sessions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, *r);
    EXPECT_EQ(listed[0].role, SessionRole::Controller);
    EXPECT_EQ(listed[0].peer_name, "Testgerät");
    EXPECT_EQ(listed[0].path, session::ConnectionPath::Lan);
    EXPECT_TRUE(listed[0].peer_confirmed);
    EXPECT_EQ(logs.text().find("eingehende Direktverbindung key=" + hex6(key_of(target))), std::string::npos)
        << logs.text();
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

// Each side dials at the punch instant by its own clock, and the peer's may
// run ahead: its punch responder's dials then arrive while this side still
// waits for the instant. They are probes as much as those after it, never an
// incoming session (nor an approval request at this side).
TEST_F(Connect, ThePeersDialsWhileThisSideWaitsForThePunchInstantAreProbes) {
    testsupport::LogCapture logs(kCoreLog);
    // The wait the test's dial falls into: far longer than a dial takes.
    bed.server_options.punch_delay = 2s;
    auto [target, id, core] = online_pair();
    approve_everyone(target);
    EventLog log(bed.executor(), core.subscribe());
    const std::uint64_t target_id = id;
    auto connecting = rt::spawn(
        bed.executor(), [core = core, target_id] { return connect(core, target_id, std::nullopt); },
        "connect");
    ASSERT_TRUE(eventually([&] { return any_session_in(log, kPunching); }));

    auto early = bed.run(net::dial(target->endpoint, testing::address_of(core), key_of(core)));
    const auto why = closed_reason(early);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->kind, net::ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(why->reason, kCloseProbe);

    auto r = bed.run(connecting.join(), 15s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().display();
    ASSERT_TRUE(eventually([&] { return story(log, **r).size() >= 5; }));
    auto events = story(log, **r);
    events.resize(5);
    EXPECT_EQ(events, (std::vector<std::string>{kResolving, kPunching, kAuthenticating, kWaitingApproval,
                                                kActiveLan}));
    EXPECT_EQ(core->unproven->total(), 0u);
    EXPECT_EQ(bed.run(core.list_sessions()).size(), 1u);
    EXPECT_EQ(logs.text().find("eingehende Direktverbindung key=" + hex6(key_of(target))), std::string::npos)
        << logs.text();
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

// A connect given up while it waits for the punch instant (the core stopping
// it) lets the peer's key go after the hold like one that ran its race: the
// peer's later dials are not taken for probes for ever.
TEST_F(Connect, AConnectStoppedDuringThePunchWaitLetsThePeersKeyGo) {
    bed.server_options.punch_delay = 2s;
    auto [target, id, core] = online_pair();
    EventLog log(bed.executor(), core.subscribe());
    const std::uint64_t target_id = id;
    auto connecting = rt::spawn(
        bed.executor(), [core = core, target_id] { return connect(core, target_id, std::nullopt); },
        "connect");
    ASSERT_TRUE(eventually([&] { return any_session_in(log, kPunching); }));
    EXPECT_TRUE(core->probe_keys.contains(key_of(target)));
    connecting.abort();
    EXPECT_TRUE(eventually([&] { return !core->probe_keys.contains(key_of(target)); }));
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

// First contact with a device whose key nothing has vouched for yet: the
// LAN announcement is anyone's claim, so with a server configured the server
// is asked (its offer carries the key the ID registered with) and an
// impostor announcing the ID is never dialled. Once the key is on record the
// LAN route is taken, with the entry that carries that key.
TEST_F(Connect, FirstContactWithAServerAsksItBeforeTrustingTheLan) {
    testsupport::LogCapture logs(kCoreLog);
    auto target = start(true);
    const auto id = online_id(target);
    approve_everyone(target);
    auto lan = start_lan(true);
    auto& core = *lan.core;
    online_id(core);
    auto impostor_key = identity::DeviceKey::generate();
    asio::ip::udp::socket socket(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    auto impostor = net::make_endpoint(std::move(socket), impostor_key, bed.timings.net).value();
    lan.sees(id, impostor_key.public_key(),
             {{asio::ip::make_address("127.0.0.1"), impostor->local_address().port()}}, "Echtes Gerät");

    auto first = connect_to(core, id);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(impostor->connection_count(), 0u);
    EXPECT_EQ(bed.server().received(Exchange::Connect).size(), 1u);
    EXPECT_NE(logs.text().find("frage zuerst den Rendezvous-Server target=" + std::to_string(id)),
              std::string::npos);
    EXPECT_EQ(logs.text().find("Ziel im LAN gefunden"), std::string::npos);
    EXPECT_EQ(core->known_peers.lookup(id), key_of(target));
    auto listed = bed.run(core.list_sessions());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].peer_name, "Testgerät");  // the server's word, not the announcement's
    EXPECT_TRUE(listed[0].peer_confirmed);
    bed.run(core.disconnect_session(*first));

    // The genuine device announces itself too: from now on the LAN route,
    // without the server, and still never the impostor.
    lan.sees(id, key_of(target), {testing::address_of(target)}, "Werkstatt");
    auto second = connect_to(core, id);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(bed.server().received(Exchange::Connect).size(), 1u);
    EXPECT_EQ(impostor->connection_count(), 0u);
    auto summary = bed.run(core.session_summary(*second));
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->peer_name, "Werkstatt");
    EXPECT_TRUE(summary->peer_confirmed);
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

// Without a server there is nothing better than the announcement: its key
// is dialled, shown as unconfirmed, and recorded once the owner let this
// device in; the next session to that ID is confirmed by it.
TEST_F(Connect, FirstContactWithoutAServerTakesTheAnnouncedKeyAndRecordsItOnceIn) {
    auto target_store = std::make_shared<testing::ScriptedKeyStore>();
    ASSERT_TRUE(target_store->store_device_id(123456782));
    auto target = approving_target(false, target_store);
    auto lan = start_lan(false);
    auto& core = *lan.core;
    lan.sees(123456782, key_of(target), {testing::address_of(target)}, "Werkstatt");

    auto first = connect_to(core, 123456782);
    ASSERT_TRUE(first) << first.error().display();
    auto summary = bed.run(core.session_summary(*first));
    ASSERT_TRUE(summary.has_value());
    EXPECT_FALSE(summary->peer_confirmed);
    EXPECT_EQ(core->known_peers.lookup(123456782), key_of(target));

    auto second = connect_to(core, 123456782);
    ASSERT_TRUE(second) << second.error().display();
    summary = bed.run(core.session_summary(*second));
    ASSERT_TRUE(summary.has_value());
    EXPECT_TRUE(summary->peer_confirmed);
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

// First contact when the server vouches for nothing: it does not know the
// ID (two machines, each with a server of its own), the target is not online
// there, or it gives no answer within the first-contact limit. The
// announcement is dialled as without a server and shown unconfirmed; the
// server's own exchange limit is not waited out.
TEST_F(Connect, FirstContactWhenTheServerVouchesForNothingDialsTheAnnouncement) {
    bed.timings.first_contact_server_wait = 300ms;
    bed.timings.net.rendezvous_exchange = 20s;
    protocol::RendezvousMessage offline;
    offline.mutable_error()->set_code(protocol::ERROR_CODE_DEVICE_OFFLINE);
    struct Case {
        const char* name;
        std::optional<ScriptedReply> reply;
        const char* why;
    };
    const Case cases[] = {
        {"the server does not know the ID", std::nullopt, "device_unknown"},
        {"the target is not online there", ScriptedReply::reply(offline), "device_offline"},
        {"the server gives no answer", ScriptedReply::silence(), "keine Antwort"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs(kCoreLog);
        auto target_store = std::make_shared<testing::ScriptedKeyStore>();
        ASSERT_TRUE(target_store->store_device_id(123456782));
        auto target = approving_target(false, target_store);
        auto lan = start_lan(true);
        auto& core = *lan.core;
        online_id(core);
        lan.sees(123456782, key_of(target), {testing::address_of(target)}, "Werkstatt");
        if (c.reply) bed.server().script(Exchange::Connect, *c.reply);

        const auto asked = bed.server().received(Exchange::Connect).size();
        const auto started = std::chrono::steady_clock::now();
        auto r = connect_to(core, 123456782);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_LT(std::chrono::steady_clock::now() - started, bed.timings.net.rendezvous_exchange / 2);
        EXPECT_EQ(bed.server().received(Exchange::Connect).size(), asked + 1) << "the server was asked first";
        auto summary = bed.run(core.session_summary(*r));
        ASSERT_TRUE(summary.has_value());
        EXPECT_FALSE(summary->peer_confirmed);
        EXPECT_EQ(summary->peer_name, "Werkstatt");
        EXPECT_NE(logs.text().find("LAN-Ankündigung ungeprüft übernommen target=123456782 grund="),
                  std::string::npos);
        EXPECT_NE(logs.text().find(c.why), std::string::npos) << logs.text();
        // Let in by the target's owner: one of this device's own from now on.
        EXPECT_EQ(core->known_peers.lookup(123456782), key_of(target));
        EXPECT_TRUE(core->known_peers.vouched_by_session(key_of(target)));
        bed.run(shutdown(core));
        bed.run(shutdown(target));
    }
}

// Refused on first contact, the announced key is not recorded.
TEST_F(Connect, AFirstLanContactThatIsRefusedRecordsNoKey) {
    auto target_store = std::make_shared<testing::ScriptedKeyStore>();
    ASSERT_TRUE(target_store->store_device_id(123456782));
    auto target = start(false, target_store);  // the default handler refuses
    auto lan = start_lan(false);
    auto& core = *lan.core;
    lan.sees(123456782, key_of(target), {testing::address_of(target)}, "Werkstatt");
    auto r = connect_to(core, 123456782);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "rejected_by_user");
    EXPECT_EQ(core->known_peers.lookup(123456782), std::nullopt);
    bed.run(shutdown(core));
    bed.run(shutdown(target));
}

}  // namespace
}  // namespace kestavon::core

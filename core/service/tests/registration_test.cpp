// Registration against the test rendezvous server: every kind of reply, a
// server that cannot be reached, the key store's refusal, first
// registrations that start at the same moment, and callers that waited
// behind one that failed.

#include "service/registration.h"
#include "service/core_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/discovery/discovery.h"
#include "net/discovery/discovery_record.h"
#include "protocol/constants.h"
#include "service_fixture.h"
#include "support/net/fake_mdns_facility.h"

namespace kestavon::core {
namespace {

using testing::EventLog;
using testing::eventually;
using testing::ScriptedKeyStore;
using testsupport::Exchange;
using testsupport::ScriptedReply;

// Drives ensure_registered against a scripted server and key store, and follows each outcome to
// where it must show: the returned result, the ID the core holds, the stored ID and the event log.
// A success has to reach all of them, while a failure leaves the core without an ID and sends no
// event. Every test but one works on a bare core, where a registration runs only when the test
// asks for it; the remaining one starts a whole core that registers by itself. The small builders
// here make the server's replies, including contradictory ones such as an ID together with an
// error.
protocol::RendezvousMessage registered(std::optional<std::uint64_t> id,
                                       std::optional<std::pair<int, std::string>> error) {
    protocol::RendezvousMessage m;
    auto& r = *m.mutable_registered();
    if (id) r.mutable_device_id()->set_value(*id);
    if (error) {
        // The code comes in as a plain int so that a case can send 0 together with a detail text.
        r.mutable_error()->set_code(static_cast<protocol::ErrorCode>(error->first));
        r.mutable_error()->set_detail(error->second);
    }
    return m;
}
// The envelope's own error body, as opposed to the error field inside Registered above; the client
// has to understand both.
protocol::RendezvousMessage server_error(int code, const std::string& detail) {
    protocol::RendezvousMessage m;
    m.mutable_error()->set_code(static_cast<protocol::ErrorCode>(code));
    m.mutable_error()->set_detail(detail);
    return m;
}
// A well-formed message of the wrong kind for an answer to Register.
protocol::RendezvousMessage peer_offer() {
    protocol::RendezvousMessage m;
    m.mutable_peer_offer()->set_pair_id("p");
    return m;
}

// GoogleTest builds a new fixture for each test, so scripts, received messages and connection
// counts start afresh. Tests that change bed.timings do so before they make their core.
class Registration : public ::testing::Test {
protected:
    testing::ServiceBed bed;
};

TEST_F(Registration, EveryReplyOfTheServer) {
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::optional<UiError> error;  // none: 123456782 is stored
    };
    // An error inside Registered wins over the valid ID beside it, but only if its code is not 0;
    // the first two rows differ in just that. An empty detail leaves no trailing colon: code 2
    // reads "Rendezvous: DeviceOffline", code 11 with "db" reads "Rendezvous: Internal: db".
    // Silence and a finished stream stay apart, as "timeout" and "network".
    const Case cases[] = {
        {"an error of code 0 is no error", ScriptedReply::reply(registered(123456782, {{0, "x"}})),
         std::nullopt},
        {"an error inside Registered", ScriptedReply::reply(registered(123456782, {{11, "db"}})),
         ui_error("network", "Rendezvous: Internal: db")},
        {"the server's Error naming DeviceOffline", ScriptedReply::reply(server_error(2, "")),
         ui_error("device_offline", "Rendezvous: DeviceOffline")},
        {"no device ID", ScriptedReply::reply(registered(std::nullopt, std::nullopt)),
         ui_error("rendezvous", "Antwort ohne Device-ID")},
        {"a wrong check digit", ScriptedReply::reply(registered(123456781, std::nullopt)),
         ui_error("rendezvous", "Prüfziffer der Device-ID stimmt nicht")},
        {"eight digits", ScriptedReply::reply(registered(12345678, std::nullopt)),
         ui_error("rendezvous", "Device-ID muss genau 9 Ziffern haben")},
        {"ten digits", ScriptedReply::reply(registered(1234567897, std::nullopt)),
         ui_error("rendezvous", "Device-ID muss genau 9 Ziffern haben")},
        {"an offer instead", ScriptedReply::reply(peer_offer()),
         ui_error("network", "Rendezvous: unerwartete Antwort auf Registrierung")},
        {"an envelope without body", ScriptedReply::reply({}),
         ui_error("network", "Rendezvous: unerwartete Antwort auf Registrierung")},
        {"no reply at all", ScriptedReply::silence(),
         ui_error("timeout", "Zeitüberschreitung: Rendezvous-Server antwortet nicht")},
        {"the stream finished", ScriptedReply::finish_stream(), ui_error("network", "Stream geschlossen")},
    };
    for (const auto& c : cases) {
        // Store and core are new for each case, because an ID left by the first row would be
        // returned at once and no later reply would be asked for. The server stays the same and
        // collects the requests of all rows.
        auto store = std::make_shared<ScriptedKeyStore>();
        auto core = bed.bare(store, bed.rendezvous());
        EventLog log(bed.executor(), core.subscribe());
        bed.server().script(Exchange::Register, c.reply);
        auto r = bed.run(ensure_registered(core));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
            EXPECT_EQ(bed.run(core.device_id()), std::nullopt) << c.name;
            EXPECT_EQ(store->load_device_id().value(), std::nullopt) << c.name;
            EXPECT_EQ(log.size(), 0u) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().display();
            EXPECT_EQ(*r, 123456782u);
            EXPECT_EQ(bed.run(core.device_id()), 123456782u);
            EXPECT_EQ(store->load_device_id().value(), 123456782u);
            // Events arrive through the executor, possibly after the call has returned, so the log
            // is waited for before its size is compared.
            ASSERT_TRUE(log.wait_count<event::Registered>(1));
            EXPECT_EQ(log.size(), 1u);
            EXPECT_EQ(log.of<event::Registered>()[0].device_id, 123456782u);
        }
    }
    // What the device sent: its name, this system's OS code and the core
    // version, never an ID.
    const auto sent = bed.server().received(Exchange::Register);
    ASSERT_FALSE(sent.empty());
    const auto& request = sent.front().message.register_device();
    EXPECT_EQ(request.name(), "Büro");
    EXPECT_EQ(request.os(), protocol::OWN_OS);
    EXPECT_EQ(request.core_version(), "0.1.0");
    EXPECT_EQ(request.protocol_version().major(), 1u);
}

// The server cannot be reached at all: said so in German under the network
// code (a page shows that code's own text), and the device stays without ID.
TEST_F(Registration, AServerThatCannotBeDialledLeavesTheDeviceWithoutId) {
    // Nobody will answer the handshake, so this timeout bounds how long the dial can take.
    bed.timings.net.handshake_timeout = std::chrono::milliseconds(300);
    // Binding to port 0 lets the system pick a free port; closing the socket again leaves an
    // address where nothing listens.
    asio::ip::udp::socket closed(bed.runtime().io_context(), {asio::ip::make_address("127.0.0.1"), 0});
    const auto nobody = closed.local_endpoint();
    closed.close();
    auto store = std::make_shared<ScriptedKeyStore>();
    auto core = bed.bare(store, RendezvousConfig{net::RendezvousAddress(nobody),
                                                 identity::DeviceKey::generate().public_key()});
    EventLog log(bed.executor(), core.subscribe());
    auto r = bed.run(ensure_registered(core));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message, "Rendezvous-Server nicht erreichbar");
    EXPECT_EQ(bed.run(core.device_id()), std::nullopt);
    EXPECT_EQ(store->load_device_id().value(), std::nullopt);
    // Stronger than an empty store: the key store was not even asked to save an ID.
    EXPECT_EQ(store->id_stores, 0);
    // An absent event can't be waited for, so a late one gets a moment to show up before the log
    // is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(log.size(), 0u);
}

// The held ID is looked at before the server configuration. Otherwise the core without a server
// would fail with "no_rendezvous", as in the next test.
TEST_F(Registration, AHeldIdIsReturnedWithoutTrafficAndWithoutEvent) {
    auto with_server = bed.bare(std::make_shared<ScriptedKeyStore>(), bed.rendezvous(), 123456782);
    auto without = bed.bare(std::make_shared<ScriptedKeyStore>(), std::nullopt, 123456782);
    EventLog log(bed.executor(), without.subscribe());
    EXPECT_EQ(*bed.run(ensure_registered(with_server)), 123456782u);
    EXPECT_EQ(*bed.run(ensure_registered(without)), 123456782u);
    EXPECT_EQ(log.size(), 0u);
    // Counts connections, not just requests: the server isn't even dialled.
    EXPECT_EQ(bed.server().connections_accepted(), 0u);
}

TEST_F(Registration, WithoutIdAndWithoutServerNothingIsSent) {
    auto core = bed.bare(std::make_shared<ScriptedKeyStore>(), std::nullopt);
    auto r = bed.run(ensure_registered(core));
    ASSERT_FALSE(r);
    // A missing configuration has a code of its own, so callers can tell it from a server that
    // fails to answer.
    EXPECT_EQ(r.error(), ui_error("no_rendezvous", "Kein Rendezvous-Server konfiguriert"));
}

TEST_F(Registration, AKeyStoreThatRefusesLeavesNoIdAndTheNextCallRegistersAgain) {
    auto store = std::make_shared<ScriptedKeyStore>();
    auto core = bed.bare(store, bed.rendezvous());
    EventLog log(bed.executor(), core.subscribe());
    // The refusal comes after the server has already given out an ID. That ID must be dropped: a
    // core that kept it would hold an ID its store knows nothing of.
    store->store_id_error = identity::KeyStoreError::access("Platte voll");
    auto r = bed.run(ensure_registered(core));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "identity");
    EXPECT_EQ(r.error().message, "Schlüsselspeicher-Zugriff fehlgeschlagen: Platte voll");
    EXPECT_EQ(bed.run(core.device_id()), std::nullopt);
    EXPECT_EQ(log.size(), 0u);

    store->store_id_error.reset();
    auto again = bed.run(ensure_registered(core));
    ASSERT_TRUE(again) << again.error().display();
    // The refused attempt counts as well: its ID was not kept for a second try at storing, so the
    // server is asked again.
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 2u);
    EXPECT_EQ(bed.run(core.device_id()), *again);
}

TEST_F(Registration, TheLanAnnouncementCarriesTheNewIdUnlessTheStoreRefused) {
    auto store = std::make_shared<ScriptedKeyStore>();
    auto core = bed.bare(store, bed.rendezvous());
    auto mdns = std::make_shared<testsupport::FakeMdnsState>();
    auto info = bed.run(core.announce_info());
    // Taken from a core that has no ID yet, so the first announcement goes out without one.
    net::LanAnnouncement first{info.device_id, info.name, info.public_key, info.os, info.port};
    // The facility is handed over to the discovery, but its state is shared with the test, which
    // can go on reading the recorded calls.
    auto discovery = net::LanDiscovery::open_on(std::make_unique<testsupport::FakeMdnsFacility>(mdns), first,
                                                info.public_key, bed.executor(), bed.timings.net);
    ASSERT_TRUE(discovery);
    // Has to be in place before the registration, which reaches the announcement through the core.
    core->discovery = std::move(*discovery);
    // Opening the discovery makes calls of its own, so everything below is counted from here.
    const auto calls_at_start = mdns->calls_copy().size();

    store->store_id_error = identity::KeyStoreError::access("Platte voll");
    ASSERT_FALSE(bed.run(ensure_registered(core)));
    // The announcement follows a stored ID only; a refused one must not become visible on the
    // network.
    EXPECT_EQ(mdns->calls_copy().size(), calls_at_start);

    store->store_id_error.reset();
    auto id = bed.run(ensure_registered(core));
    ASSERT_TRUE(id);
    const auto calls = mdns->calls_copy();
    // Exactly two calls, in this order: the record without an ID is withdrawn, then the one with
    // it is published. rfind with position 0 is a test for a prefix, so "unregister " can't pass
    // for "register ".
    ASSERT_EQ(calls.size(), calls_at_start + 2);
    EXPECT_EQ(calls[calls_at_start].rfind("unregister ", 0), 0u);
    EXPECT_EQ(calls[calls_at_start + 1].rfind("register ", 0), 0u);
    const auto published = mdns->published_copy();
    // One record left shows that the new one replaced the old instead of standing beside it.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(net::txt_lookup(published[0].txt, "id"), std::to_string(*id));
    core->discovery->stop();
}

TEST_F(Registration, FirstRegistrationsAtTheSameMomentGetOneId) {
    auto store = std::make_shared<ScriptedKeyStore>();
    auto core = bed.bare(store, bed.rendezvous());
    EventLog log(bed.executor(), core.subscribe());
    std::vector<rt::TaskHandle<rt::Result<std::uint64_t, UiError>>> callers;
    // Each task captures the core by value and so holds a handle of its own while it runs.
    for (int i = 0; i < 4; ++i)
        callers.push_back(rt::spawn(
            bed.executor(), [core] { return ensure_registered(core); }, "register"));
    std::vector<std::uint64_t> ids;
    for (auto& c : callers) {
        auto r = bed.run(c.join());
        // Two layers: the outer result says whether the task itself came to an end, the inner one
        // whether the registration succeeded.
        ASSERT_TRUE(r && *r);
        ids.push_back(**r);
    }
    for (auto id : ids) EXPECT_EQ(id, ids.front());
    // Equal IDs alone would not prove it: one request, one store and one event show that the four
    // callers shared a single registration.
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 1u);
    EXPECT_EQ(store->id_stores, 1);
    ASSERT_TRUE(log.wait_count<event::Registered>(1));
    EXPECT_EQ(log.of<event::Registered>().size(), 1u);
}

// Callers that waited behind a registration that failed take its failure
// instead of asking again (each would wait as long again for a server that
// is down); a caller that comes after it asks anew.
TEST_F(Registration, CallersWaitingBehindAFailedRegistrationShareItsFailure) {
    // Long enough that the second caller is surely waiting before the
    // first one's exchange runs out.
    bed.timings.net.rendezvous_exchange = std::chrono::milliseconds(3'000);
    // The script serves one exchange only. The later call below gets the server's ordinary answer
    // without any further setup.
    bed.server().script(Exchange::Register, ScriptedReply::silence());
    auto store = std::make_shared<ScriptedKeyStore>();
    auto core = bed.bare(store, bed.rendezvous());
    auto first = rt::spawn(
        bed.executor(), [core] { return ensure_registered(core); }, "register");
    // Once the request has reached the server, the first caller is surely in the middle of its
    // exchange, and the second one has something to wait behind.
    ASSERT_TRUE(eventually([&] { return bed.server().received(Exchange::Register).size() == 1; }));
    auto second = rt::spawn(
        bed.executor(), [core] { return ensure_registered(core); }, "register");
    const auto silent = ui_error("timeout", "Zeitüberschreitung: Rendezvous-Server antwortet nicht");
    for (auto* caller : {&first, &second}) {
        auto r = bed.run(caller->join());
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error(), silent);
    }
    // Still one request after both have returned: the second caller got the same error without an
    // exchange of its own.
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 1u);

    // The failure is shared only with those who were waiting when it happened; it is not
    // remembered for a call that starts afterwards.
    auto later = bed.run(ensure_registered(core));
    ASSERT_TRUE(later) << later.error().display();
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 2u);
}

TEST_F(Registration, TheFirstReceiverFromTheStartSeesARegistrationOverBeforeItListened) {
    using namespace std::chrono_literals;
    // A started core registers on its own, possibly before its owner has
    // subscribed: the owner's first receiver still gets the event.
    auto core = bed.start(bed.config(std::make_shared<ScriptedKeyStore>(), bed.rendezvous()));
    // Nothing here calls ensure_registered: the core does so itself, at a time the test does not
    // control.
    ASSERT_TRUE(eventually([&] { return bed.run(core.device_id()).has_value(); }, 10s));
    const auto id = *bed.run(core.device_id());
    // Announced: the registration's event was sent before that.
    ASSERT_TRUE(eventually([&] { return bed.server().registry().presence_of(id).has_value(); }, 10s));
    // An ordinary subscription, made before the one from the start, so that its empty log below
    // can't be put down to having come later than the other.
    EventLog later(bed.executor(), core.subscribe());
    EventLog from_start(bed.executor(), core.subscribe_from_start());
    ASSERT_TRUE(from_start.wait_count<event::Registered>(1));
    // Compares the whole list, so a registration event delivered twice would fail as well.
    EXPECT_EQ(from_start.of<event::Registered>(), std::vector{event::Registered{id}});
    EXPECT_TRUE(later.of<event::Registered>().empty());
    // Only the first call reaches back to the start.
    EventLog second(bed.executor(), core.subscribe_from_start());
    // Waits until the first receiver has a further event, and only then looks at what the second
    // one got.
    ASSERT_TRUE(from_start.wait_count<event::Rendezvous>(1));
    EXPECT_TRUE(second.of<event::Registered>().empty());
    EXPECT_EQ(bed.server().received(Exchange::Register).size(), 1u);
}

TEST_F(Registration, OwnDescriptionBeforeAndAfterRegistration) {
    auto core = bed.bare(std::make_shared<ScriptedKeyStore>(), bed.rendezvous());
    auto before = bed.run(local_device_info(core));
    // Presence is what counts: a device without an ID leaves the field out instead of sending 0.
    EXPECT_FALSE(before.has_id());
    EXPECT_EQ(before.name(), "Büro");
    EXPECT_EQ(before.os(), protocol::OWN_OS);
    EXPECT_EQ(before.os_version(), "");
    EXPECT_EQ(before.core_version(), "0.1.0");
    auto id = bed.run(ensure_registered(core));
    ASSERT_TRUE(id);
    // Asked for anew, because the description is built from the core's state at the time of the
    // call; the one taken earlier is a message of its own and stays without an ID.
    auto after = bed.run(local_device_info(core));
    ASSERT_TRUE(after.has_id());
    EXPECT_EQ(after.id().value(), *id);
}

}  // namespace
}  // namespace kestavon::core

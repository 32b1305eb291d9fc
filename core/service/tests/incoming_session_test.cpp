// Two cores in one process on loopback: one is the controlled device, the
// other's endpoint dials it and runs the controller's side of a session.

#include "service/incoming_session.h"
#include "service/core_state.h"

#include <gtest/gtest.h>

#include "service/incoming.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "identity/fingerprint.h"
#include "identity/secret_bytes.h"
#include "identity/volatile_key_store.h"
#include "net/connect/peer_connection.h"
#include "protocol/version.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "security/lockout.h"
#include "service/core_start.h"
#include "service/error_codes.h"
#include "service/tests/access_handlers.h"
#include "service/tests/core_test_bed.h"
#include "session/controller_session.h"
#include "support/general/log_capture.h"
#include "support/net/delay_proxy.h"
#include "support/net/fake_mdns_facility.h"
#include "support/session/scripted_controller.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testsupport::run;
using session::SessionEvent;
using testing::RecordingAccessHandler;
using testing::address_of;
using testing::start_or_fail;
using testing::test_config;

using Opened = rt::Result<session::ControllerHandle, session::SessionError>;

asio::awaitable<identity::PublicKey> key_of(const Core& core) { co_return (co_await core.announce_info()).public_key; }

// The controller's side: `from`'s endpoint dials `to` (optionally through
// another address) and opens a session, asking for approval without a
// password.
asio::awaitable<Opened> open_session(const Core& from, const Core& to, rt::Sender<SessionEvent> events,
                                     std::optional<asio::ip::udp::endpoint> via) {
    const auto target = co_await key_of(to);
    auto connection = co_await net::dial(from->endpoint, via ? *via : address_of(to), target);
    if (!connection) co_return rt::err(session::SessionError::network(connection.error()));
    const auto own = co_await from.announce_info();
    auto device = protocol::own_device_info(own.device_id, "Steuerndes Gerät");
    std::optional<std::string> no_password;
    co_return co_await session::open_controller_session(std::move(*connection), own.public_key, std::move(device),
                                                        std::move(no_password), std::move(events),
                                                        from->timings().session);
}

// As open_session, proving `password` instead of asking the owner.
asio::awaitable<Opened> open_with_password(const Core& from, const Core& to, std::string password) {
    const auto target = co_await key_of(to);
    auto connection = co_await net::dial(from->endpoint, address_of(to), target);
    if (!connection) co_return rt::err(session::SessionError::network(connection.error()));
    const auto own = co_await from.announce_info();
    auto [events, ignored] = rt::channel<SessionEvent>(kSessionEventCapacity);
    co_return co_await session::open_controller_session(
        std::move(*connection), own.public_key, protocol::own_device_info(own.device_id, "Steuerndes Gerät"),
        std::optional<std::string>(std::move(password)), std::move(events), from->timings().session);
}

// As open_session, with the Hello claiming `device` instead of `from`'s own.
asio::awaitable<Opened> open_session_claiming(const Core& from, const Core& to, protocol::DeviceInfo device,
                                              rt::Sender<SessionEvent> events) {
    const auto target = co_await key_of(to);
    auto connection = co_await net::dial(from->endpoint, address_of(to), target);
    if (!connection) co_return rt::err(session::SessionError::network(connection.error()));
    const auto own = co_await from.announce_info();
    std::optional<std::string> no_password;
    co_return co_await session::open_controller_session(std::move(*connection), own.public_key,
                                                        std::move(device), std::move(no_password),
                                                        std::move(events), from->timings().session);
}

// The next event of session `id` on a core's broadcast.
asio::awaitable<std::optional<SessionEvent>> next_event_of(CoreEventReceiver& rx, std::uint64_t id) {
    for (;;) {
        auto got = co_await rt::with_timeout(5s, rx.receive());
        if (!got.ok() || !got->ok()) co_return std::nullopt;
        if (const auto* s = std::get_if<event::Session>(&**got); s && s->id == id) co_return s->event;
    }
}

// Until the connection has ended: why, or none within the bound.
asio::awaitable<std::optional<net::ConnectionError>> closed_within(const net::PeerConnection& c,
                                                                   std::chrono::milliseconds bound) {
    auto why = co_await rt::with_timeout(bound, c.connection->closed());
    if (!why.ok()) co_return std::nullopt;
    co_return std::move(*why);
}

bool is_closed_with(const std::optional<net::ConnectionError>& why, const std::string& reason) {
    return why && why->kind == net::ConnectionError::Kind::ApplicationClosed && why->code == 0 &&
           why->reason == reason;
}

// Why a dialled connection was closed: the close can come before the dialler
// has seen its handshake confirmed, and the dial then fails with it.
asio::awaitable<std::optional<net::ConnectionError>> dialled_and_closed(
    const rt::Result<net::PeerConnection, net::NetError>& dialled, std::chrono::milliseconds bound) {
    if (!dialled) {
        const auto* why = dialled.error().connection_error();
        co_return why ? std::optional(*why) : std::nullopt;
    }
    co_return co_await closed_within(*dialled, bound);
}

class IncomingTest : public ::testing::Test {
protected:
    CoreConfig config(std::string label) {
        auto c = test_config(std::move(label), nullptr, backend);
        c.timings.net.close_grace = 300ms;
        c.timings.shutdown_drain = 500ms;
        return c;
    }

    // The controlled core `a`, asking `handler` (none: the default that
    // refuses), and the core `b` whose endpoint plays the controller.
    asio::awaitable<bool> start_pair(CoreConfig a_config, std::shared_ptr<session::AccessHandler> handler) {
        a = co_await start_or_fail(runtime, std::move(a_config));
        b = co_await start_or_fail(runtime, config("Steuernd"));
        if (!a || !b) co_return false;
        if (handler) co_await a->set_access_handler(std::move(handler));
        co_return true;
    }
    asio::awaitable<void> shutdown_pair() {
        co_await shutdown(*a);
        co_await shutdown(*b);
    }

    rt::Runtime runtime{{4, 2}};
    std::shared_ptr<testsupport::FakeBackend> backend = std::make_shared<testsupport::FakeBackend>();
    std::optional<Core> a, b;
};

std::shared_ptr<RecordingAccessHandler> allowing() {
    return std::make_shared<RecordingAccessHandler>(session::AccessDecision::allow(testing::full_control()));
}

// Strangers' failures lock every peer, yet not a controller that proved the
// password on this device before, also after the controlled core restarted
// (a settings save): the key store remembers it.
TEST_F(IncomingTest, AControllerThatProvedThePasswordBeforeIsSparedTheGlobalLockAfterARestart) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    const std::string password = "geheim";
    ASSERT_TRUE(store->store_secret(identity::kAccessPasswordSecret, identity::as_bytes(password)));
    auto controlled_config = [&] {
        auto c = test_config("Kontrolliert", store, backend);
        c.timings.net.close_grace = 300ms;
        c.timings.shutdown_drain = 500ms;
        return c;
    };
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(controlled_config(), nullptr));
        auto proved = co_await open_with_password(*b, *a, password);
        EXPECT_TRUE(proved.ok()) << proved.error().message();
        CO_ASSERT_TRUE(proved.ok());
        proved->stop.request();
        co_await shutdown(*a);

        a = co_await start_or_fail(runtime, controlled_config());
        CO_ASSERT_TRUE(a.has_value());
        auto rx = (*a).subscribe();
        // 36 failures of throw-away keys: every peer is locked for 24 hours.
        const auto now = security::Lockout::Clock::now();
        for (int i = 0; i < 36; ++i) {
            identity::PublicKey stranger{};
            stranger[0] = static_cast<std::uint8_t>(i);
            (*a)->lockout->record_failure(stranger, now);
        }

        auto again = co_await open_with_password(*b, *a, password);
        EXPECT_TRUE(again.ok()) << again.error().message();
        if (again.ok()) again->stop.request();

        auto newcomer = co_await start_or_fail(runtime, config("Neu"));
        CO_ASSERT_TRUE(newcomer.has_value());
        auto refused = co_await open_with_password(*newcomer, *a, password);
        EXPECT_FALSE(refused.ok());
        // The controller may see the refusal, or its proof's write failing
        // once the device has closed the stream after it; the device's own
        // end says why.
        std::optional<SessionEvent> last;
        for (;;) {
            last = co_await next_event_of(rx, 2);
            if (!last || std::holds_alternative<session::event::Closed>(*last)) break;
        }
        CO_ASSERT_TRUE(last.has_value());
        EXPECT_EQ(std::get<session::event::Closed>(*last).detail,
                  "Zugriff abgelehnt (AuthLocked): Zu viele Fehlversuche");
        if (refused.ok()) refused->stop.request();
        co_await shutdown(*newcomer);
        co_await shutdown_pair();
    });
}

TEST_F(IncomingTest, ApprovedSessionIsListedFromItsFirstEventOnAndReportsInOrder) {
    testsupport::LogCapture log("kestavon_core");
    run(runtime, [&]() -> asio::awaitable<void> {
        auto handler = allowing();
        CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), handler));
        auto rx = a->subscribe();
        const auto b_key = co_await key_of(*b);

        auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
        const auto before = static_cast<std::int64_t>(rt::unix_millis_now());
        auto opened = co_await open_session(*b, *a, std::move(tx), std::nullopt);
        CO_ASSERT_TRUE(opened.ok());
        EXPECT_TRUE(opened->permissions.remote_control());
        EXPECT_TRUE(opened->permissions.clipboard());

        auto first = co_await next_event_of(rx, 1);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, SessionEvent(session::event::State{session::state::Authenticating{}}));
        auto listed = co_await a->list_sessions();
        CO_ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, 1u);
        EXPECT_EQ(listed[0].role, SessionRole::Controlled);
        EXPECT_EQ(listed[0].peer_name, "Gerät " + identity::fingerprint_text(b_key));
        EXPECT_EQ(listed[0].peer_name.size(), std::string("Gerät ").size() + 39);
        EXPECT_FALSE(listed[0].peer_id.has_value());
        EXPECT_EQ(listed[0].path, std::optional(session::ConnectionPath::Lan));
        EXPECT_GE(listed[0].started_at_ms, before);

        auto active = co_await next_event_of(rx, 1);
        CO_ASSERT_TRUE(active.has_value());
        EXPECT_EQ(*active, SessionEvent(session::event::State{session::state::Active{session::ConnectionPath::Lan}}));
        // Whoever reads the list on that event finds the session running.
        auto running = co_await a->list_sessions();
        CO_ASSERT_EQ(running.size(), 1u);
        EXPECT_EQ(running[0].phase, SessionPhase::Active);

        const auto requests = handler->requests();
        CO_ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].peer.name(), "Steuerndes Gerät");  // what the peer said
        EXPECT_EQ(requests[0].peer_key, b_key);
        EXPECT_EQ(requests[0].fingerprint, identity::fingerprint_text(b_key));
        EXPECT_EQ(requests[0].path, net::path_kind::Lan);
        EXPECT_LE(requests[0].request_id, session::kMaxAccessRequestId);

        co_await shutdown_pair();
    });
    EXPECT_NE(log.text().find("info eingehende Direktverbindung key="), std::string::npos) << log.text();
}

TEST_F(IncomingTest, AReceiverThatFellBehindLearnsWhatItMissedAndReadsTheNewestInOrder) {
    constexpr std::uint32_t kSignals = 300;  // more than the broadcast keeps
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), allowing()));
        auto reading = a->subscribe();
        auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto opened = co_await open_session(*b, *a, std::move(tx), std::nullopt);
        CO_ASSERT_TRUE(opened.ok());
        for (;;) {
            auto e = co_await next_event_of(reading, 1);
            CO_ASSERT_TRUE(e.has_value());
            const auto* state = std::get_if<session::event::State>(&*e);
            if (state && std::holds_alternative<session::state::Active>(state->state)) break;
        }

        // A page that stops reading for a while, as a busy window does.
        auto behind = a->subscribe();
        const auto ex = co_await asio::this_coro::executor;
        auto send_all = [commands = opened->commands]() mutable -> asio::awaitable<bool> {
            for (std::uint32_t i = 1; i <= kSignals; ++i) {
                session::SessionCommand call =
                    session::command::Call{session::call::Ice{"candidate:" + std::to_string(i), "0", i}};
                if (!(co_await commands.send(std::move(call))).ok()) co_return false;
            }
            co_return true;
        };
        auto sender = rt::spawn(ex, std::move(send_all), "call signals");
        // Every signal reaches a receiver that keeps up, in order.
        for (std::uint32_t i = 1; i <= kSignals;) {
            auto e = co_await next_event_of(reading, 1);
            CO_ASSERT_TRUE(e.has_value());
            const auto* signal = std::get_if<session::event::CallSignal>(&*e);
            if (!signal) continue;
            CO_ASSERT_EQ(std::get<session::call::Ice>(signal->signal).sdp_mline_index, i);
            ++i;
        }
        auto sent = co_await sender.join();
        CO_ASSERT_TRUE(sent.ok() && *sent);

        // The one behind is told how much it lost, then reads what is kept,
        // oldest first, up to the last signal, with no second gap.
        auto first = behind.try_receive();
        CO_ASSERT_FALSE(first.ok());
        CO_ASSERT_TRUE(first.error().is_lagged());
        EXPECT_GE(first.error().missed(), kSignals - kCoreEventCapacity);
        std::size_t kept = 0;
        std::optional<std::uint32_t> oldest, previous;
        while (!previous || *previous != kSignals) {
            auto e = behind.try_receive();
            CO_ASSERT_TRUE(e.ok());
            ++kept;
            const auto* s = std::get_if<event::Session>(&*e);
            const auto* signal = s ? std::get_if<session::event::CallSignal>(&s->event) : nullptr;
            if (!signal) continue;
            const auto index = std::get<session::call::Ice>(signal->signal).sdp_mline_index;
            if (previous) {
                EXPECT_EQ(index, *previous + 1);
            } else {
                oldest = index;
            }
            previous = index;
        }
        EXPECT_LE(kept, kCoreEventCapacity);
        EXPECT_GE(*oldest, kSignals - kCoreEventCapacity + 1);
        EXPECT_GE(first.error().missed() + kept, kSignals);

        opened->stop.request();
        co_await shutdown_pair();
    });
}

TEST_F(IncomingTest, DisconnectFromEitherSideEndsTheSessionAndItsEntry) {
    enum class Side { Controlled, Controller };
    for (const Side side : {Side::Controlled, Side::Controller}) {
        run(runtime, [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), allowing()));
            auto rx = a->subscribe();
            auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
            auto opened = co_await open_session(*b, *a, std::move(tx), std::nullopt);
            CO_ASSERT_TRUE(opened.ok());

            session::event::Closed expected;
            if (side == Side::Controlled) {
                co_await a->disconnect_session(1);
                EXPECT_TRUE((co_await a->list_sessions()).empty());  // at once
                expected = {session::EndReason::LocalRequest, "Session beendet: LocalRequest"};
            } else {
                opened->stop.request();
                expected = {session::EndReason::PeerRequest, ""};
            }
            std::optional<SessionEvent> last;
            for (;;) {
                last = co_await next_event_of(rx, 1);
                if (!last || std::holds_alternative<session::event::Closed>(*last)) break;
            }
            CO_ASSERT_TRUE(last.has_value());
            EXPECT_EQ(*last, SessionEvent(expected));
            // Gone by the time Closed arrives: a page refreshes its list on it.
            EXPECT_TRUE((co_await a->list_sessions()).empty());
            co_await shutdown_pair();
        });
    }
}

// Refused by the owner, or by the core itself while no handler is installed
// yet (before the shell's start-up has done so, or in a core without a user
// interface): the default answers at once, long before the owner's limit.
TEST_F(IncomingTest, RefusalByTheOwnerOrTheDefaultHandlerEndsWithAuthFailedAndIsLogged) {
    struct Case {
        const char* name;
        std::shared_ptr<session::AccessHandler> handler;  // none: the default of a started core
    };
    const Case cases[] = {
        {"the owner refuses", std::make_shared<RecordingAccessHandler>(session::AccessDecision::deny())},
        {"no handler installed", nullptr},
    };
    for (const auto& c : cases) {
        testsupport::LogCapture log("kestavon_core");
        run(runtime, [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), c.handler));
            // Far below the owner's limit, which this core keeps unshrunk.
            const auto at_once = std::chrono::duration_cast<std::chrono::milliseconds>(
                (*a)->timings().session.owner_decision / 6);
            auto rx = a->subscribe();
            auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
            auto opened = co_await rt::with_timeout(at_once, open_session(*b, *a, std::move(tx), std::nullopt));
            if (!opened.ok()) {
                ADD_FAILURE() << c.name << ": no answer within " << at_once.count() << " ms";
                co_return;
            }
            CO_ASSERT_FALSE(opened->ok());
            EXPECT_EQ(error_code_from_session(opened->error()).code, "rejected_by_user") << c.name;

            std::optional<SessionEvent> last;
            do last = co_await next_event_of(rx, 1);
            while (last && !std::holds_alternative<session::event::Closed>(*last));
            CO_ASSERT_TRUE(last.has_value());
            EXPECT_EQ(*last, SessionEvent(session::event::Closed{
                                 session::EndReason::AuthFailed,
                                 "Zugriff abgelehnt (RejectedByUser): Benutzer hat abgelehnt"}))
                << c.name;
            EXPECT_TRUE((co_await a->list_sessions()).empty()) << c.name;
            co_await shutdown_pair();
        }, 30s);
        EXPECT_NE(log.text().find("info eingehende Session beendet session=1 error=Zugriff abgelehnt (RejectedByUser)"),
                  std::string::npos)
            << c.name << ": " << log.text();
    }
}

TEST_F(IncomingTest, HandlerInstalledLaterReachesOnlyLaterSessions) {
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), nullptr));
        auto first = std::make_shared<RecordingAccessHandler>(std::nullopt);  // answers when told
        auto second =
            std::make_shared<RecordingAccessHandler>(session::AccessDecision::allow(testing::full_control()));
        co_await a->set_access_handler(first);

        auto [tx1, events1] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto one = rt::spawn(runtime.executor(),
                             [&, tx = std::move(tx1)]() mutable { return open_session(*b, *a, std::move(tx), std::nullopt); });
        for (int i = 0; i < 200 && first->requests().empty(); ++i) co_await rt::sleep_for(10ms);
        CO_ASSERT_EQ(first->requests().size(), 1u);

        co_await a->set_access_handler(second);
        auto [tx2, events2] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto two = co_await open_session(*b, *a, std::move(tx2), std::nullopt);
        EXPECT_TRUE(two.ok());
        EXPECT_EQ(second->requests().size(), 1u);

        EXPECT_TRUE(first->answer(session::AccessDecision::allow(testing::full_control())));
        auto joined = co_await one.join();
        CO_ASSERT_TRUE(joined.ok());
        EXPECT_TRUE(joined->ok());
        EXPECT_EQ(first->requests().size(), 1u);
        co_await shutdown_pair();
    });
}

TEST_F(IncomingTest, AnnouncedPeerIsListedByItsLanNameAndAnOffersDescriptionIsVouchedFor) {
    auto mdns = std::make_shared<testsupport::FakeMdnsState>();
    run(runtime, [&]() -> asio::awaitable<void> {
        auto a_config = config("Kontrolliert");
        a_config.make_mdns = [mdns] {
            return rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>(
                std::make_unique<testsupport::FakeMdnsFacility>(mdns));
        };
        auto handler = allowing();
        CO_ASSERT_TRUE(co_await start_pair(std::move(a_config), handler));
        CO_ASSERT_TRUE(a->inner().discovery != nullptr);
        const auto b_key = co_await key_of(*b);

        net::MdnsResolved record;
        record.full_name = rt::hex_lower(b_key).substr(0, 16) + "._kestavon._udp.local.";
        record.addresses = {asio::ip::make_address("127.0.0.1")};
        record.port = (*b)->endpoint->local_address().port();
        record.txt = {"v=1", "id=123456782", "key=" + rt::hex_lower(b_key), "name=Werkstatt", "os=2"};
        mdns->events->push(record);
        for (int i = 0; i < 200 && !a->inner().discovery->directory().find_by_key(b_key); ++i) {
            co_await rt::sleep_for(10ms);
        }
        auto [tx, events] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto opened = co_await open_session(*b, *a, std::move(tx), std::nullopt);
        CO_ASSERT_TRUE(opened.ok());
        auto listed = co_await a->list_sessions();
        CO_ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].peer_name, "Werkstatt");
        EXPECT_EQ(listed[0].peer_id, std::optional<std::uint64_t>(123456782));
        // Nothing on record confirms the announced ID.
        EXPECT_FALSE(listed[0].peer_confirmed);
        // The LAN announcement is the peer's own word: the request shows its Hello.
        EXPECT_EQ(handler->requests().at(0).peer.name(), "Steuerndes Gerät");
        EXPECT_FALSE(handler->requests().at(0).peer_confirmed);

        // A connection that answers an offer, registered with the offer's
        // description: the request shows that one.
        auto [waiter, waiting] = rt::oneshot<net::PeerConnection>();
        (co_await a->inner().offer_waiters.lock())->emplace(b_key, std::move(waiter));
        auto responder = rt::spawn(runtime.executor(), [&, waiting = std::move(waiting)]() mutable -> asio::awaitable<void> {
            auto connection = co_await waiting.receive();
            if (!connection.ok()) co_return;
            protocol::DeviceInfo offered;
            offered.mutable_id()->set_value(987654324);
            offered.set_name("Laut Server");
            co_await register_incoming_session(*a, std::move(*connection), std::move(offered), PeerSource::Offer);
        });
        auto [tx2, events2] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto vouched = co_await open_session(*b, *a, std::move(tx2), std::nullopt);
        CO_ASSERT_TRUE(vouched.ok());
        CO_ASSERT_TRUE((co_await responder.join()).ok());
        const auto requests = handler->requests();
        CO_ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].peer.name(), "Laut Server");
        EXPECT_EQ(requests[1].peer.id().value(), 987654324u);
        EXPECT_TRUE(requests[1].peer_confirmed);
        auto summary = co_await a->session_summary(2);
        CO_ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->peer_name, "Laut Server");
        EXPECT_TRUE(summary->peer_confirmed);
        co_await shutdown_pair();
    });
}

TEST_F(IncomingTest, FloodOfSilentPeersPastTheCapsLeavesTheOwnerAbleToConnect) {
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), allowing()));
        const auto a_key = co_await key_of(*a);
        const std::size_t per_address = (*a)->timings().unproven_per_address;

        // Three flooding addresses, each with one endpoint dialling 12 times:
        // every connection completes and then says nothing.
        std::vector<Core> flooders;
        for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
            auto c = config("Flut");
            c.bind_addr = asio::ip::udp::endpoint(asio::ip::make_address(address), 0);
            auto flooder = co_await start_or_fail(runtime, std::move(c));
            CO_ASSERT_TRUE(flooder.has_value());
            flooders.push_back(*flooder);
        }
        std::vector<rt::Result<net::PeerConnection, net::NetError>> silent;
        for (const auto& flooder : flooders) {
            for (int i = 0; i < 12; ++i) silent.push_back(co_await net::dial(flooder->endpoint, address_of(*a), a_key));
        }
        // Each address keeps its newest few; the older ones made room for them.
        std::size_t busy = 0;
        for (std::size_t i = 0; i < silent.size(); ++i) {
            const bool newest = i % 12 >= 12 - per_address;
            if (is_closed_with(co_await dialled_and_closed(silent[i], newest ? 100ms : 5s), "busy")) ++busy;
        }
        EXPECT_EQ(busy, silent.size() - 3 * per_address);
        // The sessions that made room leave the registry once they have ended.
        bool listed = false;
        for (int i = 0; i < 1000 && !listed; ++i) {
            listed = (co_await a->list_sessions()).size() == 3 * per_address;
            if (!listed) co_await rt::sleep_for(10ms);
        }
        EXPECT_TRUE(listed);

        auto [tx, events] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto owner = co_await open_session(*b, *a, std::move(tx), std::nullopt);
        EXPECT_TRUE(owner.ok());
        for (auto& f : flooders) co_await shutdown(f);
        co_await shutdown_pair();
    });
}

TEST_F(IncomingTest, DisconnectOfAStalledControllerSessionReturnsAtOnceAndEndsIt) {
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), allowing()));
        auto path = testsupport::DelayProxy::start(runtime.io_context(), address_of(*a), 1ms);
        auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
        auto opened = co_await open_session(*b, *a, std::move(tx), path->address());
        CO_ASSERT_TRUE(opened.ok());
        // The controller's core keeps the session as the outgoing connect does.
        SessionSummary summary;
        summary.id = (*b)->sessions.next_id();
        summary.peer_name = "Kontrolliert";
        summary.path = opened->path;
        co_await (*b)->sessions.insert(summary.id, SessionEntry::for_controller(summary, std::move(*opened)));

        // The peer stops reading: the control stream stalls, then the command
        // queue fills behind it.
        path->set_blackhole(true);
        const std::string sdp(60'000, 'v');
        auto filler = rt::spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
            for (;;) {
                session::CallSignal offer = session::call::Offer{sdp};
                if (!(co_await b->send_call_signal(summary.id, std::move(offer))).ok()) co_return;
            }
        });
        co_await rt::sleep_for(1500ms);
        CO_ASSERT_FALSE(filler.is_finished());

        // Waiting for room in the full queue would never end while the peer
        // stalls; the bound only turns that hang into a failure.
        auto disconnected = co_await rt::with_timeout(2s, b->disconnect_session(summary.id));
        EXPECT_TRUE(disconnected.ok());
        auto listed = co_await rt::with_timeout(2s, b->list_sessions());
        CO_ASSERT_TRUE(listed.ok());
        EXPECT_TRUE(listed->empty());

        // The session ends on its own stop, without the peer.
        std::optional<SessionEvent> last;
        for (;;) {
            auto e = co_await rt::with_timeout(5s, controller_events.receive());
            if (!e.ok() || !*e) break;
            last = std::move(**e);
            if (std::holds_alternative<session::event::Closed>(*last)) break;
        }
        CO_ASSERT_TRUE(last.has_value());
        EXPECT_EQ(std::get<session::event::Closed>(*last).reason, session::EndReason::LocalRequest);
        CO_ASSERT_TRUE((co_await rt::with_timeout(2s, filler.join())).ok());
        co_await shutdown_pair();
        path->stop();
    });
}

// A Hello may claim any device ID and name. The owner is told the claim is
// confirmed only when the key this device has on record for that ID (from a
// rendezvous offer or a proved password) is the one the connection
// authenticated; the sessions list follows the same rule for an announced ID.
TEST_F(IncomingTest, AClaimedIdIsConfirmedOnlyByTheKeyOnRecordForIt) {
    enum class Record { Nothing, ForeignKey, PeersKey };
    struct Case {
        const char* name;
        Record record;
        bool want_confirmed;
    };
    const Case cases[] = {
        {"nothing on record", Record::Nothing, false},
        {"the ID belongs to another key", Record::ForeignKey, false},
        {"the ID's key is the peer's", Record::PeersKey, true},
    };
    for (const Case& c : cases) {
        run(runtime, [&]() -> asio::awaitable<void> {
            auto handler = std::make_shared<RecordingAccessHandler>(session::AccessDecision::deny());
            CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), handler));
            const auto b_key = co_await key_of(*b);
            if (c.record == Record::ForeignKey) {
                CO_ASSERT_TRUE(
                    (*a)->known_peers.remember(123456782, identity::DeviceKey::generate().public_key()));
            }
            if (c.record == Record::PeersKey) {
                CO_ASSERT_TRUE((*a)->known_peers.remember(123456782, b_key));
            }
            // Another device's ID and its owner's name, claimed by b.
            auto claim = protocol::own_device_info(123456782, "Erika (Buero-PC)");
            auto [tx, events] = rt::channel<SessionEvent>(kSessionEventCapacity);
            auto opened = co_await open_session_claiming(*b, *a, std::move(claim), std::move(tx));
            EXPECT_FALSE(opened.ok()) << c.name;
            const auto requests = handler->requests();
            CO_ASSERT_EQ(requests.size(), 1u);
            // The claim is passed on as it stands, marked for what it is.
            EXPECT_EQ(requests[0].peer.id().value(), 123456782u) << c.name;
            EXPECT_EQ(requests[0].peer.name(), "Erika (Buero-PC)") << c.name;
            EXPECT_EQ(requests[0].peer_key, b_key) << c.name;
            EXPECT_EQ(requests[0].peer_confirmed, c.want_confirmed) << c.name;
            co_await shutdown_pair();
        });
    }
}

// A controller that keeps pinging but stopped reading its control stream
// parks the controlled session's writes once the transport's windows are
// full. The owner's disconnect and the core's shutdown (also that of a
// settings save) end it anyway, as a local request, long before the write's
// own limit.
TEST_F(IncomingTest, AControllerThatStopsReadingCannotOutstayTheOwnersWord) {
    enum class End { Disconnect, Shutdown };
    for (const End end : {End::Disconnect, End::Shutdown}) {
        run(runtime, [&]() -> asio::awaitable<void> {
            auto a_config = config("Kontrolliert");
            a_config.timings.session.control_write = 60s;
            CO_ASSERT_TRUE(co_await start_pair(std::move(a_config), allowing()));
            auto rx = a->subscribe();
            const auto a_key = co_await key_of(*a);
            const auto b_key = co_await key_of(*b);
            auto connection = co_await net::dial((*b)->endpoint, address_of(*a), a_key);
            CO_ASSERT_TRUE(connection.ok());
            testsupport::ScriptedController controller(*connection, b_key);
            std::optional<protocol::DeviceInfo> hanging = protocol::own_device_info(std::nullopt, "Hängt");
            (void)co_await controller.greet(std::move(hanging));
            (void)co_await controller.send(testsupport::approval_request());
            auto granted = co_await controller.receive(5s);
            CO_ASSERT_TRUE(granted.ok() && granted->has_auth_result() &&
                           granted->auth_result().has_granted());
            const auto listed = co_await a->list_sessions();
            CO_ASSERT_EQ(listed.size(), 1u);
            const std::uint64_t id = listed[0].id;

            // From here the controller reads nothing. 12 MB of call signals
            // outgrow its stream window and our send window; once the session
            // is parked on a write its call-signal channel stays full.
            for (int i = 0; i < 12; ++i) {
                session::CallSignal offer = session::call::Offer{std::string(1'000'000, 'o')};
                CO_ASSERT_TRUE((co_await a->send_call_signal(id, std::move(offer))).ok());
            }
            bool parked = false;
            for (int i = 0; i < 200 && !parked; ++i) {
                (void)co_await controller.send(
                    testsupport::ping(static_cast<std::uint64_t>(i), std::nullopt));
                session::CallSignal ring = session::call::Ring{};
                parked = !(co_await rt::with_timeout(200ms, a->send_call_signal(id, std::move(ring)))).ok();
            }
            CO_ASSERT_TRUE(parked);

            if (end == End::Disconnect) {
                auto disconnected = co_await rt::with_timeout(2s, a->disconnect_session(id));
                EXPECT_TRUE(disconnected.ok());
            } else {
                auto shut = co_await rt::with_timeout(5s, shutdown(*a));
                EXPECT_TRUE(shut.ok());
            }
            std::optional<SessionEvent> last;
            for (;;) {
                last = co_await next_event_of(rx, id);
                if (!last || std::holds_alternative<session::event::Closed>(*last)) break;
            }
            CO_ASSERT_TRUE(last.has_value());
            EXPECT_EQ(*last, SessionEvent(session::event::Closed{session::EndReason::LocalRequest,
                                                                 "Session beendet: LocalRequest"}));
            EXPECT_TRUE((co_await a->list_sessions()).empty());
            if (end == End::Disconnect) co_await shutdown(*a);
            co_await shutdown(*b);
        });
    }
}

// Each way a session ends as meant is one line at info without an error: the
// owner ends it, the controller says goodbye, or the controller closes its
// connection without an error. (A refusal keeps its error: see above.)
TEST_F(IncomingTest, AnOrderlyEndIsLoggedOnceWithoutAnError) {
    enum class End { OwnerDisconnects, ControllerStops, ControllerClosesItsConnection };
    for (const End end : {End::OwnerDisconnects, End::ControllerStops, End::ControllerClosesItsConnection}) {
        testsupport::LogCapture log("kestavon_core");
        run(runtime, [&]() -> asio::awaitable<void> {
            CO_ASSERT_TRUE(co_await start_pair(config("Kontrolliert"), allowing()));
            auto rx = a->subscribe();
            auto [tx, controller_events] = rt::channel<SessionEvent>(kSessionEventCapacity);
            const auto target = co_await key_of(*a);
            auto connection = co_await net::dial((*b)->endpoint, address_of(*a), target);
            CO_ASSERT_TRUE(connection.ok());
            const std::shared_ptr<net::QuicConnection> handle = connection->connection;
            const auto own = co_await b->announce_info();
            std::optional<std::string> no_password;
            auto opened = co_await session::open_controller_session(
                std::move(*connection), own.public_key,
                protocol::own_device_info(own.device_id, "Steuerndes Gerät"), std::move(no_password),
                std::move(tx), (*b)->timings().session);
            CO_ASSERT_TRUE(opened.ok());
            switch (end) {
                case End::OwnerDisconnects: co_await a->disconnect_session(1); break;
                case End::ControllerStops: opened->stop.request(); break;
                case End::ControllerClosesItsConnection: net::close_connection(handle, ""); break;
            }
            std::optional<SessionEvent> last;
            do last = co_await next_event_of(rx, 1);
            while (last && !std::holds_alternative<session::event::Closed>(*last));
            CO_ASSERT_TRUE(last.has_value());
            co_await shutdown_pair();
        });
        const std::string text = log.text();
        std::size_t lines = 0;
        for (auto at = text.find("eingehende Session beendet"); at != std::string::npos;
             at = text.find("eingehende Session beendet", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << static_cast<int>(end) << ":\n" << text;
        EXPECT_NE(text.find("info eingehende Session beendet session=1\n"), std::string::npos)
            << static_cast<int>(end) << ":\n"
            << text;
    }
}

}  // namespace
}  // namespace kestavon::core

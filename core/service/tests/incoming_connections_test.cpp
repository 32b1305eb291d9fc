// How the core sorts the connections other devices open to it, what it does
// past the caps on unproven sessions, and how long shutdown may take while a
// peer never answers: a real endpoint dials the core on loopback.

#include "service/core_state.h"
#include "service/incoming.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/connect/peer_connection.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_start.h"
#include "service/tests/core_test_bed.h"
#include "support/net/delay_proxy.h"

namespace kestavon::core {
namespace {

using namespace std::chrono_literals;
using testing::address_of;
using testing::start_or_fail;
using testing::test_config;
using testsupport::run;

asio::awaitable<identity::PublicKey> key_of(const Core& core) { co_return (co_await core.announce_info()).public_key; }

// Why a dialled connection was closed, or none within the bound. The close
// can come before the dialler has seen its handshake confirmed; the dial then
// fails with it.
asio::awaitable<std::optional<net::ConnectionError>> dialled_and_closed(
    const rt::Result<net::PeerConnection, net::NetError>& dialled, std::chrono::milliseconds bound) {
    if (!dialled) {
        const auto* why = dialled.error().connection_error();
        co_return why ? std::optional(*why) : std::nullopt;
    }
    auto why = co_await rt::with_timeout(bound, dialled->connection->closed());
    if (!why.ok()) co_return std::nullopt;
    co_return std::move(*why);
}

bool is_closed_with(const std::optional<net::ConnectionError>& why, const std::string& reason) {
    return why && why->kind == net::ConnectionError::Kind::ApplicationClosed && why->code == 0 &&
           why->reason == reason;
}

// Whether session `id` reports anything on the core's broadcast in time.
asio::awaitable<bool> session_reports(CoreEventReceiver& rx, std::uint64_t id) {
    for (;;) {
        auto got = co_await rt::with_timeout(5s, rx.receive());
        if (!got.ok() || !got->ok()) co_return false;
        if (const auto* s = std::get_if<event::Session>(&**got); s && s->id == id) co_return true;
    }
}

class IncomingConnectionsTest : public ::testing::Test {
protected:
    CoreConfig config(std::string label) {
        auto c = test_config(std::move(label));
        c.timings.net.close_grace = 300ms;
        c.timings.shutdown_drain = 500ms;
        return c;
    }

    // The core `a` that is dialled and the core `b` whose endpoint dials.
    asio::awaitable<bool> start_pair(CoreConfig a_config) {
        a = co_await start_or_fail(runtime, std::move(a_config));
        b = co_await start_or_fail(runtime, config("Wählend"));
        co_return a && b;
    }
    asio::awaitable<rt::Result<net::PeerConnection, net::NetError>> dial() {
        co_return co_await net::dial((*b)->endpoint, address_of(*a), co_await key_of(*a));
    }

    rt::Runtime runtime{{4, 2}};
    std::optional<Core> a, b;
};

TEST_F(IncomingConnectionsTest, ConnectionsAreSortedByThePeersKey) {
    run(runtime, [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await start_pair(config("Gewählt")));
        auto rx = a->subscribe();
        const auto b_key = co_await key_of(*b);

        // An offer waits for this peer: it takes the connection, even while
        // this device also punches towards the peer.
        a->inner().probe_keys.insert(b_key);
        auto [waiter, waiting] = rt::oneshot<net::PeerConnection>();
        (co_await a->inner().offer_waiters.lock())->emplace(b_key, std::move(waiter));
        auto handed = co_await dial();
        CO_ASSERT_TRUE(handed.ok());
        auto got = co_await rt::with_timeout(5s, waiting.receive());
        CO_ASSERT_TRUE(got.ok() && got->ok());
        EXPECT_EQ((*got)->peer_key, b_key);
        EXPECT_TRUE((co_await a->inner().offer_waiters.lock())->empty());

        // Only the punch: one of the peer's probes.
        auto probe = co_await dial();
        EXPECT_TRUE(is_closed_with(co_await dialled_and_closed(probe, 5s), "probe"));
        a->inner().probe_keys.erase(b_key);

        // The offer stopped waiting before its connection came.
        auto [late_waiter, gone] = rt::oneshot<net::PeerConnection>();
        { auto dropped = std::move(gone); }
        (co_await a->inner().offer_waiters.lock())->emplace(b_key, std::move(late_waiter));
        auto late = co_await dial();
        EXPECT_TRUE(is_closed_with(co_await dialled_and_closed(late, 5s), "late"));
        EXPECT_TRUE((co_await a->inner().offer_waiters.lock())->empty());

        // None of these made a session; anyone else is the first one.
        EXPECT_EQ(a->inner().unproven->total(), 0u);
        auto fresh = co_await dial();
        CO_ASSERT_TRUE(fresh.ok());
        EXPECT_TRUE(co_await session_reports(rx, 1));
        co_await shutdown(*a);
        co_await shutdown(*b);
    });
}

// The caps on sessions that have proved nothing yet, as the sorting applies
// them: the places are taken by hand, and the connection past them is never
// refused: the oldest place of its own address, or of the address holding
// the most, makes room for it.
TEST_F(IncomingConnectionsTest, ConnectionPastTheUnprovenCapsTakesTheOldestCrowdedPlace) {
    struct Case {
        const char* name;
        std::size_t per_address;
        std::size_t total;
        // Places held before the dial, oldest first: by the dialler's address
        // (127.0.0.1) or by others.
        std::vector<std::string> held;
        // Index into `held` of the place that makes room, if any.
        std::optional<std::size_t> gives_way;
    };
    const std::vector<Case> cases = {
        {"below both caps", 2, 4, {"127.0.0.1", "10.0.0.1"}, std::nullopt},
        {"address at its cap: its own oldest", 2, 8, {"10.0.0.1", "127.0.0.1", "127.0.0.1"}, 1},
        {"others fill the total: the crowd's oldest", 2, 3, {"10.0.0.1", "10.0.0.2", "10.0.0.2"}, 1},
        {"all alone: the oldest", 2, 3, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 0},
        {"others at their cap leave this address free", 1, 8, {"10.0.0.1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run(runtime, [&]() -> asio::awaitable<void> {
            auto a_config = config("Gewählt");
            a_config.timings.unproven_per_address = c.per_address;
            a_config.timings.unproven_total = c.total;
            CO_ASSERT_TRUE(co_await start_pair(std::move(a_config)));
            auto rx = a->subscribe();
            auto& unproven = *a->inner().unproven;
            std::vector<UnprovenSessions::Slot> held;
            std::vector<int> made_room(c.held.size(), 0);
            for (std::size_t i = 0; i < c.held.size(); ++i) {
                UnprovenSessions::Peer peer;
                peer.key = identity::DeviceKey::generate().public_key();
                peer.address = asio::ip::make_address(c.held[i]);
                held.push_back(*unproven.take(peer, [&made_room, i] { ++made_room[i]; }));
            }

            auto dialled = co_await dial();
            CO_ASSERT_TRUE(dialled.ok());
            EXPECT_TRUE(co_await session_reports(rx, 1));
            for (std::size_t i = 0; i < held.size(); ++i) {
                const bool gone = c.gives_way == i;
                EXPECT_EQ(made_room[i], gone ? 1 : 0) << i;
                EXPECT_EQ(held[i].held(), !gone) << i;
            }
            EXPECT_LE(unproven.total(), c.total);
            held.clear();
            co_await shutdown(*a);
            co_await shutdown(*b);
        });
    }
}

TEST(UnprovenSessions, RelayedSessionsCountByKeyAndKeysOnRecordHavePlacesOfTheirOwn) {
    auto unproven = std::make_shared<UnprovenSessions>(UnprovenSessions::Limits{2, 3, 2});
    const auto relay = asio::ip::make_address("192.0.2.1");
    auto peer = [&](bool relayed, bool on_record, std::uint8_t key_byte) {
        UnprovenSessions::Peer p;
        p.key.fill(key_byte);
        p.address = relay;
        p.relayed = relayed;
        p.on_record = on_record;
        return p;
    };
    std::vector<int> made_room(8, 0);
    auto take = [&](const UnprovenSessions::Peer& p, int i) {
        return unproven->take(p, [&made_room, i] { ++made_room[i]; });
    };
    // Three relayed strangers from the relay's one address: each a group of
    // its own, so none of them pushes the others out.
    auto s1 = take(peer(true, false, 1), 1);
    auto s2 = take(peer(true, false, 2), 2);
    auto s3 = take(peer(true, false, 3), 3);
    EXPECT_EQ(made_room, (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0}));
    // A fourth: the oldest makes room.
    auto s4 = take(peer(true, false, 4), 4);
    EXPECT_EQ(made_room[1], 1);
    EXPECT_FALSE(s1->held());
    // Directly from the same address, they would have shared two places.
    auto d5 = take(peer(false, false, 5), 5);
    auto d6 = take(peer(false, false, 6), 6);
    auto d7 = take(peer(false, false, 7), 7);
    EXPECT_EQ(made_room[5], 1) << "the address at its cap makes room from itself";
    EXPECT_EQ(made_room[6], 0);
    EXPECT_TRUE(d6->held() && d7->held());
    // A key on record takes nobody's place and keeps its own.
    auto k = take(peer(true, true, 9), 0);
    std::vector<std::optional<UnprovenSessions::Slot>> flood;
    for (std::uint8_t i = 10; i < 20; ++i) flood.push_back(take(peer(true, false, i), 0));
    EXPECT_TRUE(k->held());
    EXPECT_EQ(unproven->on_record(), 1u);
    EXPECT_EQ(unproven->total(), 4u);
    // Released places come back once.
    k->release();
    k->release();
    EXPECT_EQ(unproven->on_record(), 0u);
    EXPECT_EQ(unproven->total(), 3u);
}

TEST_F(IncomingConnectionsTest, ShutdownReturnsWithinItsBoundWhileAPeerNeverAnswers) {
    run(runtime, [&]() -> asio::awaitable<void> {
        auto a_config = config("Gewählt");
        a_config.timings.shutdown_drain = 200ms;
        CO_ASSERT_TRUE(co_await start_pair(std::move(a_config)));
        const auto a_key = co_await key_of(*a);
        const auto b_key = co_await key_of(*b);
        // A connection over a path with a long round trip, held by an offer,
        // whose peer then falls silent: its closing exchange takes seconds.
        auto far = testsupport::DelayProxy::start(runtime.io_context(), address_of(*a), 250ms);
        auto [waiter, waiting] = rt::oneshot<net::PeerConnection>();
        (co_await a->inner().offer_waiters.lock())->emplace(b_key, std::move(waiter));
        auto dialled = co_await net::dial((*b)->endpoint, far->address(), a_key);
        CO_ASSERT_TRUE(dialled.ok());
        auto held = co_await rt::with_timeout(5s, waiting.receive());
        CO_ASSERT_TRUE(held.ok() && held->ok());
        far->set_blackhole(true);

        const auto t0 = std::chrono::steady_clock::now();
        co_await shutdown(*a);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        // The silent peer's connection went with the bound, not seconds later.
        EXPECT_EQ((*a)->endpoint->connection_count(), 0u);
        // The endpoint is closed for good: nothing connects any more.
        auto refused = co_await rt::with_timeout(1s, net::dial((*b)->endpoint, address_of(*a), a_key));
        EXPECT_TRUE(!refused.ok() || !refused->ok());

        // A new state starts from scratch.
        auto again = co_await start_or_fail(runtime, config("Gewählt"));
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->inner().sessions.next_id(), 1u);
        co_await shutdown(*again);
        co_await shutdown(*b);
        far->stop();
    });
}

TEST(IncomingLog, Hex6IsTwelveLowerCaseDigitsWithLeadingZeros) {
    identity::PublicKey key{};
    key[0] = 15;
    key[1] = 0xAB;
    key[5] = 1;
    key[6] = 0xFF;  // not shown
    EXPECT_EQ(hex6(key), "0fab00000001");
}

}  // namespace
}  // namespace kestavon::core

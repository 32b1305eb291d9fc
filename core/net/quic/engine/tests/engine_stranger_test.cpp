// What strangers can send an engine: datagrams that are no QUIC, short
// packets of no connection (answered by a few resets, not one each), Initials
// of another version, floods of Initials from addresses that never answer,
// Retry tokens that are not ours or no longer hold, and hosts that prove their
// address and then stall. Each leaves the engine serving real peers.

#include <gtest/gtest.h>

#include <set>

#include "sim_peers.h"

namespace kestavon::net::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

bool is_retry(std::span<const std::uint8_t> d) {
    return !d.empty() && (d[0] & 0xf0) == 0xf0;
}

bool is_version_negotiation(std::span<const std::uint8_t> d) {
    return d.size() >= 5 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0;
}

// What an engine sends after being fed: every datagram of its outbox.
std::vector<Bytes> drain(Engine& e, Timestamp now) {
    e.write(now);
    std::vector<Bytes> out;
    for (const auto& d : e.outbox().datagrams())
        out.emplace_back(e.outbox().bytes(d).begin(), e.outbox().bytes(d).end());
    e.outbox().clear();
    return out;
}

// Client Initials as a real dial sends them, each of another connection.
std::vector<Bytes> client_initials(std::size_t n, const identity::DeviceKey& client,
                                   const identity::PublicKey& server) {
    Engine dialler(Address::v4({10, 9, 9, 9}, 1), device_server_tls(client), real_transport());
    std::vector<Bytes> initials;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = dialler.connect(Address::v4({10, 0, 0, 2}, 4433), device_client_tls(client, server),
                                 KESTAVON_SERVER_NAME, 1'000'000'000);
        EXPECT_TRUE(c);
        auto sent = drain(dialler, 1'000'000'000);
        EXPECT_FALSE(sent.empty());
        EXPECT_GE(sent.front().size(), 1200u);
        initials.push_back(sent.front());
    }
    return initials;
}

class EngineStranger : public ::testing::Test {
protected:
    // A real peer still gets in, with time to spare.
    void expect_a_real_peer_connects(SimPeers& p) {
        const auto start = p.net.now();
        ASSERT_TRUE(p.connect(5s));
        EXPECT_LT(p.net.now() - start, nanos(100ms));
    }
};

TEST_F(EngineStranger, DatagramsThatAreNoQuicGetNoAnswer) {
    Bytes fixed_bit_clear(60, 0x5a);
    fixed_bit_clear[0] = 0x1f;
    const Bytes truncated_initial = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3};
    // Version 1, 8-byte connection IDs, no token, then junk where the
    // protected payload should be.
    Bytes junk_initial(1200, 0xee);
    const Bytes head = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5,    6,    7,
                        8,    0x08, 1,    2,    3,    4,    5, 6, 7, 8, 0x00, 0x44, 0x90};
    std::copy(head.begin(), head.end(), junk_initial.begin());
    Bytes huge_length_field = junk_initial;
    huge_length_field[24] = 0x7f;  // a length far past the datagram's end
    huge_length_field[25] = 0xff;
    struct Case {
        const char* name;
        Bytes datagram;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte of a long header", {0xc0}},
        {"one byte of a short header", {0x40}},
        {"shorter than a connection ID", Bytes(10, 0x41)},
        {"short header with the fixed bit clear", fixed_bit_clear},
        {"Initial cut off after its first connection ID", truncated_initial},
        {"padded Initial of junk", junk_initial},
        {"Initial whose length runs past the datagram", huge_length_field},
        {"Retry sent to a server", Bytes(100, 0xf0)},
    };
    SimPeers p(1);
    for (const auto& c : cases) {
        p.eb().on_datagram(c.datagram, Address::v4({192, 0, 2, 1}, 999), p.net.now());
        EXPECT_TRUE(drain(p.eb(), p.net.now()).empty()) << c.name;
    }
    EXPECT_EQ(p.eb().connection_count(), 0u);
    expect_a_real_peer_connects(p);
}

TEST_F(EngineStranger, UnknownConnectionsGetAFewSmallResetsNotOneEach) {
    SimPeers p(2);
    EngineLimits limits;
    auto count_resets = [&](int sent) {
        std::size_t resets = 0;
        for (int i = 0; i < sent; ++i) {
            Bytes d(60, static_cast<std::uint8_t>(i));
            d[0] = 0x41;
            p.eb().on_datagram(d, Address::v4({192, 0, 2, 7}, 999), p.net.now());
            for (const auto& r : drain(p.eb(), p.net.now())) {
                EXPECT_LT(r.size(), d.size()) << "smaller than what caused it";
                ++resets;
            }
        }
        return resets;
    };
    // The stranger still learns there is no such connection, but a burst
    // gets the budget's burst and time refills it at its rate.
    EXPECT_EQ(count_resets(400), limits.reset_burst);
    p.net.run_for(500ms);
    EXPECT_EQ(count_resets(400), limits.resets_per_second / 2);
    // A short packet too short to be answered smaller gets nothing.
    Bytes tiny(41, 0x42);
    tiny[0] = 0x41;
    p.net.run_for(1s);
    p.eb().on_datagram(tiny, Address::v4({192, 0, 2, 7}, 999), p.net.now());
    EXPECT_TRUE(drain(p.eb(), p.net.now()).empty());
    expect_a_real_peer_connects(p);
}

TEST_F(EngineStranger, OnlyAPaddedInitialOfAnotherVersionIsToldOurVersion) {
    SimPeers p(3);
    auto initial = client_initials(1, p.a_key, p.b_key.public_key()).front();
    initial[1] = 0x1a;  // version 0x1a2a3a4a
    initial[2] = 0x2a;
    initial[3] = 0x3a;
    initial[4] = 0x4a;
    struct Case {
        const char* name;
        Bytes datagram;
        bool answered;
    };
    const Case cases[] = {
        {"padded Initial", initial, true},
        {"cut below 1200 bytes", Bytes(initial.begin(), initial.begin() + 1199), false},
    };
    for (const auto& c : cases) {
        p.eb().on_datagram(c.datagram, Address::v4({192, 0, 2, 1}, 999), p.net.now());
        const auto out = drain(p.eb(), p.net.now());
        if (!c.answered) {
            EXPECT_TRUE(out.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_TRUE(is_version_negotiation(out.front())) << c.name;
        EXPECT_LT(out.front().size(), c.datagram.size()) << c.name;
        // It lists version 1, and only it.
        EXPECT_EQ(Bytes(out.front().end() - 4, out.front().end()), (Bytes{0, 0, 0, 1})) << c.name;
    }
    EXPECT_EQ(p.eb().connection_count(), 0u);
}

TEST_F(EngineStranger, SpoofedInitialFloodIsAskedToProveItsAddresses) {
    struct Case {
        const char* name;
        bool one_host;
    };
    // Each Initial from an address of its own that never answers, as a
    // spoofing sender's are; or all from one host.
    for (const Case c : {Case{"many hosts", false}, Case{"one host", true}}) {
        SCOPED_TRACE(c.name);
        SimPeers p(4);
        const EngineLimits limits;
        const auto initials = client_initials(2 * limits.max_pending_incoming, p.a_key, p.b_key.public_key());
        std::size_t retries = 0;
        for (std::size_t i = 0; i < initials.size(); ++i) {
            const auto from = c.one_host ? Address::v4({192, 0, 2, 1}, static_cast<std::uint16_t>(1000 + i))
                                         : Address::v4({192, 0, static_cast<std::uint8_t>(2 + i / 200),
                                                        static_cast<std::uint8_t>(1 + i % 200)},
                                                       999);
            p.eb().on_datagram(initials[i], from, p.net.now());
            for (const auto& d : drain(p.eb(), p.net.now())) retries += is_retry(d);
        }
        const std::size_t taken =
            c.one_host ? limits.validation.unproven_per_address : limits.validation.unproven_before_retry;
        EXPECT_EQ(p.eb().connection_count(), taken);
        EXPECT_EQ(retries, initials.size() - taken);
        expect_a_real_peer_connects(p);
    }
}

// A client's Initial answered with a Retry by `issuer`, and the client's echo
// with that token.
struct Echo {
    Bytes initial;
    Address client = Address::v4({10, 0, 0, 1}, 4433);
};

Echo echo_of_retry(Engine& issuer, const identity::DeviceKey& client_key, const identity::PublicKey& server,
                   Timestamp now) {
    Engine client(Address::v4({10, 0, 0, 1}, 4433), device_server_tls(client_key), real_transport());
    auto c = client.connect(issuer.local_address(), device_client_tls(client_key, server),
                            KESTAVON_SERVER_NAME, now);
    EXPECT_TRUE(c);
    auto first = drain(client, now);
    Echo e;
    issuer.on_datagram(first.front(), e.client, now);
    auto answer = drain(issuer, now);
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_TRUE(is_retry(answer.front()));
    client.on_datagram(answer.front(), issuer.local_address(), now);
    auto echo = drain(client, now);
    EXPECT_FALSE(echo.empty());
    e.initial = echo.front();
    return e;
}

TEST_F(EngineStranger, RetryTokensProveOnlyToTheirIssuerAndOnlyForAWhile) {
    EngineLimits all_retry;
    all_retry.validation.unproven_before_retry = 0;
    const auto server_key = identity::DeviceKey::generate();
    const auto client_key = identity::DeviceKey::generate();
    auto transport = std::make_shared<TransportConfig>();
    const Timestamp t0 = 1'000'000'000;
    const Address server_at = Address::v4({10, 0, 0, 2}, 4433);
    struct Case {
        const char* name;
        bool other_issuer;
        std::chrono::milliseconds later;
        const char* outcome;  // "taken", "retry", "refused"
    };
    const Case cases[] = {
        {"own token, in time", false, 0ms, "taken"},
        {"token of another endpoint", true, 0ms, "retry"},
        {"own token, expired", false, transport->retry_token_life + 1ms, "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Engine server(server_at, device_server_tls(server_key), transport, all_retry);
        Engine other(server_at, device_server_tls(server_key), transport, all_retry);
        const Echo e =
            echo_of_retry(c.other_issuer ? other : server, client_key, server_key.public_key(), t0);
        const Timestamp at = t0 + nanos(c.later);
        server.on_datagram(e.initial, e.client, at);
        const auto answer = drain(server, at);
        ASSERT_FALSE(answer.empty());
        const std::string outcome = server.connection_count() == 1 ? "taken"
                                    : is_retry(answer.front())     ? "retry"
                                                                   : "refused";
        EXPECT_EQ(outcome, c.outcome);
    }
}

// One place per proof. With one place per address and every Initial asked
// to prove its address, each echo from the same host pushes out the one
// before; then an Initial is sent again as it was: a pushed-out handshake's
// resend gets no answer and takes no place, while a fresh proof from the
// same host does; a memory too small for every pushed-out name forgets the
// oldest first, whose resend is then taken as before.
TEST_F(EngineStranger, APushedOutHandshakeStaysOutAndAFreshProofStillGetsIn) {
    EngineLimits limits;
    limits.validation.unproven_before_retry = 0;
    auto transport = std::make_shared<TransportConfig>();
    transport->incoming_handshakes_per_address = 1;
    const auto server_key = identity::DeviceKey::generate();
    const auto client_key = identity::DeviceKey::generate();
    const Address server_at = Address::v4({10, 0, 0, 2}, 4433);
    const Timestamp t0 = 1'000'000'000;
    // What one name takes, as the engine counts it.
    std::size_t per_name = 0;
    {
        Engine probe(server_at, device_server_tls(server_key), transport, limits);
        for (int i = 0; i < 2; ++i) {
            const Echo e = echo_of_retry(probe, client_key, server_key.public_key(), t0);
            probe.on_datagram(e.initial, e.client, t0);
            drain(probe, t0);
        }
        per_name = probe.pushed_out_bytes();
        ASSERT_GT(per_name, 0u);
    }
    struct Case {
        const char* name;
        std::size_t names_kept;  // the memory's bound, in names
        int pushed_out;          // echoes taken before, each pushing out the one before it
        int resend;              // which echo is sent again; -1: a fresh one
        bool answered;
    };
    const Case cases[] = {
        {"the resend of a pushed-out handshake", 1000, 1, 0, false},
        {"a fresh proof from the same host", 1000, 1, -1, true},
        {"the oldest resend once the memory is full", 2, 4, 0, true},
        {"the newest resend once the memory is full", 2, 4, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        limits.pushed_out_memory = c.names_kept * per_name;
        Engine server(server_at, device_server_tls(server_key), transport, limits);
        std::vector<Echo> echoes;
        for (int i = 0; i <= c.pushed_out; ++i) {
            echoes.push_back(echo_of_retry(server, client_key, server_key.public_key(), t0));
            server.on_datagram(echoes.back().initial, echoes.back().client, t0);
            ASSERT_FALSE(drain(server, t0).empty()) << "echo " << i << " is taken";
        }
        EXPECT_LE(server.pushed_out_bytes(), limits.pushed_out_memory);
        ASSERT_EQ(server.connection_count(), 1u);
        const Echo again =
            c.resend < 0 ? echo_of_retry(server, client_key, server_key.public_key(), t0) : echoes[c.resend];
        const Timestamp at = t0 + nanos(100ms);
        server.on_datagram(again.initial, again.client, at);
        EXPECT_EQ(!drain(server, at).empty(), c.answered);
        EXPECT_EQ(server.connection_count(), 1u) << "one place per address";
    }
}

TEST_F(EngineStranger, UnprovenHandshakesLiveOnlyShortly) {
    auto t = std::make_shared<TransportConfig>();
    t->unproven_handshake = 300ms;
    SimPeers p(5, t);
    const auto initials = client_initials(1, p.a_key, p.b_key.public_key());
    // From an address that never answers: the server's flight goes nowhere.
    p.eb().on_datagram(initials.front(), Address::v4({192, 0, 2, 99}, 999), p.net.now());
    const auto start = p.net.now();
    std::optional<ConnId> in;
    ASSERT_TRUE(p.net.run_until([&] { return (in = p.eb().take_accepted()).has_value(); }, 5s));
    // Handed to accept as failed, long before the handshake limit of proven ones.
    EXPECT_TRUE(p.eb().error(*in));
    EXPECT_LE(p.net.now() - start, nanos(300ms));
    EXPECT_EQ(p.eb().connection_count(), 0u);
}

// A host that answers our Retry and then never finishes its handshakes: a
// dialling engine whose path from the server passes only Retry packets, so
// it echoes its token (proving its address) and never hears the rest.
struct Staller {
    Staller(SimPeers& p, Address at)
        : peers(p), node(p.net.add(at, device_server_tls(key), staller_transport())) {
        p.net.network().set_filter([this](const Address& from, const Address& to,
                                          std::span<const std::uint8_t> d) { return passes(from, to, d); });
    }
    // The staller's path rule, for tests that add rules of their own.
    bool passes(const Address& from, const Address& to, std::span<const std::uint8_t> d) {
        if (!(from == peers.b.address && to == node.address)) return true;
        if (is_retry(d)) ++retries;
        return is_retry(d);
    }
    static std::shared_ptr<const TransportConfig> staller_transport() {
        auto t = std::make_shared<TransportConfig>();
        t->handshake_timeout = 10s;  // keeps echoing; the server's limit is what ends it
        return t;
    }
    void open(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(node.engine->connect(peers.b.address,
                                             device_client_tls(key, peers.b_key.public_key()),
                                             KESTAVON_SERVER_NAME, peers.net.now()));
    }
    SimPeers& peers;
    identity::DeviceKey key = identity::DeviceKey::generate();
    EngineNet::Node& node;
    int retries = 0;
};

TEST_F(EngineStranger, StallingHostsHoldOnlyTheirOwnPlacesAndTheOldestMakesRoom) {
    struct Case {
        const char* name;
        std::size_t per_address;
        std::size_t held_at_most;
    };
    const EngineLimits limits;
    const Case cases[] = {
        {"capped per host", TransportConfig{}.incoming_handshakes_per_address,
         TransportConfig{}.incoming_handshakes_per_address},
        {"one host may hold every place", 1000, limits.max_pending_incoming},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = std::make_shared<TransportConfig>();
        t->incoming_handshakes_per_address = c.per_address;
        SimPeers p(6, t);
        Staller staller(p, Address::v4({10, 0, 0, 3}, 4433));
        staller.open(80);
        p.net.run_for(50ms);
        EXPECT_GT(staller.retries, 0) << "the staller proved its address";
        EXPECT_LE(p.eb().connection_count(), c.held_at_most);
        EXPECT_GE(p.eb().connection_count(), c.held_at_most / 2);
        expect_a_real_peer_connects(p);
    }
}

// A host behind the same address as the staller (a neighbour behind one
// NAT): its Initial is asked to prove the address instead of being dropped,
// and the proof takes the place of the address's oldest stalled handshake.
// The staller refills its places between the neighbour's dials.
TEST_F(EngineStranger, ANeighbourOnTheStallersAddressStillGetsIn) {
    const std::size_t cap = TransportConfig{}.incoming_handshakes_per_address;
    SimPeers p(8);
    Staller staller(p, Address::v4({10, 0, 0, 3}, 4433));
    staller.open(80);
    p.net.run_for(50ms);
    ASSERT_GT(staller.retries, 0) << "the staller proved its address";
    ASSERT_GE(p.eb().connection_count(), cap);
    const auto key = identity::DeviceKey::generate();
    auto& neighbour = p.net.add(Address::v4({10, 0, 0, 3}, 5555), device_server_tls(key), real_transport());
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        auto c = neighbour.engine->connect(p.b.address, device_client_tls(key, p.b_key.public_key()),
                                           KESTAVON_SERVER_NAME, p.net.now());
        ASSERT_TRUE(c);
        const auto start = p.net.now();
        ASSERT_TRUE(p.net.run_until(
            [&] { return neighbour.engine->established(*c) || neighbour.engine->error(*c); }, 5s));
        EXPECT_TRUE(neighbour.engine->established(*c));
        EXPECT_LT(p.net.now() - start, nanos(100ms));
        staller.open(cap);
        p.net.run_for(50ms);
    }
    EXPECT_LE(p.eb().connection_count(), cap + 6);
}

// The staller's handshakes that were pushed out resend their Initials (with
// their still valid Retry tokens) at their retransmission timeouts, while a
// neighbour on its address is mid-handshake: it has the server's flight, and
// its answer is held back until past those resends. From then on it sends
// Handshake packets only, which reach no state if its place was taken: each
// resend is no newcomer and must not push it out.
TEST_F(EngineStranger, PushedOutHandshakesResendingDoNotPushOutANeighbourMidHandshake) {
    SimPeers p(9);
    Staller staller(p, Address::v4({10, 0, 0, 3}, 4433));
    const auto key = identity::DeviceKey::generate();
    auto& neighbour = p.net.add(Address::v4({10, 0, 0, 3}, 5555), device_server_tls(key), real_transport());
    bool answered = false;
    bool hold = true;
    int resends = 0;
    const Timestamp t0 = p.net.now();
    p.net.network().set_filter([&](const Address& from, const Address& to, std::span<const std::uint8_t> d) {
        if (from == p.b.address && to == neighbour.address && !is_retry(d)) answered = true;
        if (from == neighbour.address && to == p.b.address) return !(hold && answered);
        if (from == staller.node.address && to == p.b.address && p.net.now() > t0 + nanos(500ms)) ++resends;
        return staller.passes(from, to, d);
    });
    staller.open(80);
    p.net.run_for(50ms);
    ASSERT_GT(staller.retries, 0) << "the staller proved its address";
    auto c = neighbour.engine->connect(p.b.address, device_client_tls(key, p.b_key.public_key()),
                                       KESTAVON_SERVER_NAME, p.net.now());
    ASSERT_TRUE(c);
    // The neighbour proves its address, takes a place and hears the server;
    // then the staller's first retransmission timeouts pass (about 1 s
    // after its dials).
    p.net.run_for(1500ms);
    ASSERT_TRUE(answered);
    EXPECT_GT(resends, 0) << "the pushed-out handshakes were sent again";
    hold = false;
    p.net.run_until([&] { return neighbour.engine->established(*c) || neighbour.engine->error(*c); }, 5s);
    EXPECT_TRUE(neighbour.engine->established(*c));
}

// A staller that pushes out far more handshakes than the memory of their
// names holds: the memory stays within its bytes, and a neighbour on its
// address still gets in, during the flood and while the forgotten ones come
// back.
TEST_F(EngineStranger, TheMemoryOfPushedOutHandshakesIsBoundedAndANeighbourStillGetsIn) {
    EngineLimits limits;
    limits.pushed_out_memory = 8 * 1024;
    SimPeers p(10, real_transport(), limits);
    Staller staller(p, Address::v4({10, 0, 0, 3}, 4433));
    const auto key = identity::DeviceKey::generate();
    auto& neighbour = p.net.add(Address::v4({10, 0, 0, 3}, 5555), device_server_tls(key), real_transport());
    for (const auto wait : {50ms, 1500ms}) {
        SCOPED_TRACE(wait.count());
        staller.open(400);
        p.net.run_for(wait);
        EXPECT_LE(p.eb().pushed_out_bytes(), limits.pushed_out_memory);
        EXPECT_GE(p.eb().pushed_out_bytes(), limits.pushed_out_memory / 2) << "the flood filled it";
        auto c = neighbour.engine->connect(p.b.address, device_client_tls(key, p.b_key.public_key()),
                                           KESTAVON_SERVER_NAME, p.net.now());
        ASSERT_TRUE(c);
        const auto start = p.net.now();
        p.net.run_until([&] { return neighbour.engine->established(*c) || neighbour.engine->error(*c); }, 5s);
        EXPECT_TRUE(neighbour.engine->established(*c));
        EXPECT_LT(p.net.now() - start, nanos(100ms));
    }
}

TEST_F(EngineStranger, StalledHandshakeFromAProvenAddressEndsAfterTheIncomingLimit) {
    auto t = std::make_shared<TransportConfig>();
    t->handshake_timeout = 10s;
    t->incoming_handshake = 500ms;
    SimPeers p(7, t);
    Staller staller(p, Address::v4({10, 0, 0, 3}, 4433));
    staller.open(t->incoming_handshakes_per_address);
    const auto start = p.net.now();
    // Every one, those that echoed a Retry too, is handed to accept as
    // failed long before either of the other limits.
    std::size_t failed = 0;
    ASSERT_TRUE(p.net.run_until(
        [&] {
            while (auto in = p.eb().take_accepted()) failed += p.eb().error(*in).has_value();
            return failed == t->incoming_handshakes_per_address;
        },
        2s));
    EXPECT_GT(staller.retries, 0);
    EXPECT_LE(p.net.now() - start, nanos(600ms));
}

}  // namespace
}  // namespace kestavon::net::quic

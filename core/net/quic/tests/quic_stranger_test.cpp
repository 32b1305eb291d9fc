// What strangers on the network can send an endpoint: datagrams that are no
// QUIC, resets it cannot be made to send in bulk, and floods of Initials from
// addresses that never answer. Each leaves the endpoint serving real peers.

#include <gtest/gtest.h>
#include <poll.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/connect/peer_connection.h"
#include "net/quic/engine/engine.h"
#include "net/tls/device_certificate.h"
#include "support/general/eventually.h"
#include "support/net/quic_test_bed.h"
#include "support/net/udp_proxy.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::loopback_of;
using testsupport::QuicTestBed;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The bounds every endpoint runs with.
const quic::EngineLimits kLimits{};

// A bare UDP port of the test's own: sends what the test makes and collects
// what comes back, without any QUIC of its own.
class BarePort {
public:
    explicit BarePort(const std::string& address = "127.0.0.1")
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address(address), 0)) {
        socket_.non_blocking(true);
    }
    asio::ip::udp::endpoint address() const { return socket_.local_endpoint(); }
    void send(const Bytes& bytes, const asio::ip::udp::endpoint& to) {
        std::error_code ec;
        socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
    }
    // What arrives until `count` datagrams are in or `window` has passed.
    std::vector<Bytes> receive(std::chrono::milliseconds window, std::size_t count = SIZE_MAX) {
        std::vector<Bytes> got;
        const auto until = Clock::now() + window;
        std::array<std::uint8_t, 2048> buf{};
        while (got.size() < count && Clock::now() < until) {
            asio::ip::udp::endpoint from;
            std::error_code ec;
            const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec == asio::error::would_block) {
                // Until something arrives or the window closes.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                pollfd pfd{socket_.native_handle(), POLLIN, 0};
                ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1));
                continue;
            }
            if (!ec) got.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return got;
    }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

bool is_retry(const Bytes& d) {
    return !d.empty() && (d[0] & 0xf0) == 0xf0;
}

// The connection IDs of a QUIC v1 long-header packet, and whether it is an
// Initial that carries a token; none for anything else.
struct LongHeader {
    std::string dcid;
    std::string scid;
    bool initial_with_token = false;
};

std::optional<LongHeader> long_header(std::span<const std::uint8_t> d) {
    if (d.size() < 7 || !(d[0] & 0x80)) return std::nullopt;
    std::size_t at = 5;
    auto cid = [&](std::string& out) {
        if (at >= d.size() || d[at] > 20 || at + 1 + d[at] > d.size()) return false;
        out.assign(reinterpret_cast<const char*>(d.data()) + at + 1, d[at]);
        at += 1 + d[at];
        return true;
    };
    LongHeader h;
    if (!cid(h.dcid) || !cid(h.scid)) return std::nullopt;
    // An Initial's token length, a variable-length integer, follows.
    if (((d[0] >> 4) & 3) == 0 && at < d.size()) {
        const std::size_t len = std::size_t{1} << (d[at] >> 6);
        std::uint64_t token = d[at] & 0x3f;
        for (std::size_t i = 1; i < len && at + i < d.size(); ++i) token = token << 8 | d[at + i];
        h.initial_with_token = token > 0;
    }
    return h;
}

class QuicStranger : public ::testing::Test {
protected:
    QuicTestBed bed;
    identity::DeviceKey server_key = identity::DeviceKey::generate();
    identity::DeviceKey client_key = identity::DeviceKey::generate();
    std::shared_ptr<DeviceEndpoint> server = bed.endpoint(server_key);

    // A real peer still gets in, with time to spare.
    void expect_a_real_peer_connects() {
        auto client = bed.endpoint(client_key);
        const auto started = Clock::now();
        auto r = bed.run(dial(client, loopback_of(*server), server_key.public_key()), 5s);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_LT(Clock::now() - started, 3s);
    }

    // Client Initials as a real dial sends them, each of another connection,
    // captured on a bare port that never answers.
    std::vector<Bytes> client_initials(std::size_t n) {
        BarePort sink;
        auto client = bed.endpoint(client_key);
        const std::string alpn(KESTAVON_ALPN);
        auto tls = std::move(client_tls_config(client_key, PeerPin::expected(server_key.public_key()),
                                               {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()}))
                       .value();
        std::vector<std::shared_ptr<QuicConnection>> dials;
        std::vector<Bytes> initials;
        std::set<Bytes> seen;
        while (initials.size() < n) {
            for (std::size_t i = initials.size(); i < n; ++i)
                dials.push_back(std::move(client->connect(sink.address(), tls, KESTAVON_SERVER_NAME)).value());
            for (auto& d : sink.receive(500ms, n - initials.size())) {
                if (d.size() < 1200 || (d[0] & 0xf0) != 0xc0) continue;
                const Bytes dcid(d.begin() + 6, d.begin() + 6 + d[5]);
                if (seen.insert(dcid).second) initials.push_back(std::move(d));
            }
        }
        client->close(0, "");
        return initials;
    }

    // The client's own certificate, with a ClientHello too big for one
    // datagram: its first key share is a 1024-byte finite-field one.
    std::shared_ptr<const TlsConfig> big_hello_tls() {
        testsupport::OddCertificate own;
        own.chain.push_back(std::move(device_certificate(client_key)).value().certificate_der);
        return testsupport::tls_from(TlsConfig::Role::Client, own, client_key,
                                     PeerPin::expected(server_key.public_key()), std::string(KESTAVON_ALPN),
                                     std::string(TLS_PRIORITY) + ":-GROUP-ALL:+GROUP-FFDHE8192:+GROUP-X25519");
    }
};

// Drops the dialler's first datagram and counts the Retry packets coming back.
struct FirstDatagramLost {
    std::atomic<bool> dropped{false};
    std::atomic<int> retries{0};
    bool operator()(bool from_dialler, std::span<const std::uint8_t> d) {
        if (from_dialler) return dropped.exchange(true);
        if (is_retry(Bytes(d.begin(), d.end()))) ++retries;
        return true;
    }
};

TEST_F(QuicStranger, DatagramsThatAreNoQuicGetNoAnswerAndLeaveTheEndpointServing) {
    Bytes fixed_bit_clear(60, 0x5a);
    fixed_bit_clear[0] = 0x1f;
    Bytes truncated_initial = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3};
    // Version 1, 8-byte connection IDs, no token, then junk where the
    // protected payload should be.
    Bytes junk_initial(1200, 0xee);
    const Bytes head = {0xc0, 0x00, 0x00, 0x00, 0x01, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x00,
                        0x44, 0x90};
    std::copy(head.begin(), head.end(), junk_initial.begin());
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
    };
    BarePort stranger;
    for (const auto& c : cases) {
        stranger.send(c.datagram, loopback_of(*server));
        EXPECT_TRUE(stranger.receive(100ms).empty()) << c.name;
    }
    EXPECT_EQ(server->connection_count(), 0u);
    expect_a_real_peer_connects();
}

TEST_F(QuicStranger, UnknownConnectionsGetAFewResetsNotOneEach) {
    BarePort stranger;
    constexpr int kSent = 400;
    for (int i = 0; i < kSent; ++i) {
        Bytes d(60, static_cast<std::uint8_t>(i));
        d[0] = 0x41;
        stranger.send(d, loopback_of(*server));
    }
    const auto resets = stranger.receive(300ms);
    // The stranger still learns there is no such connection, but the
    // endpoint cannot be made to answer every datagram.
    EXPECT_GT(resets.size(), 0u);
    EXPECT_LE(resets.size(), kLimits.reset_burst + kLimits.resets_per_second);
    for (const auto& r : resets) EXPECT_LT(r.size(), 60u) << "smaller than what caused it";
    expect_a_real_peer_connects();
}

TEST_F(QuicStranger, SpoofedInitialFloodLeavesARealPeerAbleToConnect) {
    // Each Initial from an address of its own that never answers, as a
    // spoofing sender's are: far more than the endpoint has pending slots.
    const auto initials = client_initials(2 * kLimits.max_pending_incoming);
    std::vector<std::unique_ptr<BarePort>> spoofed;
    for (std::size_t i = 0; i < initials.size(); ++i) {
        spoofed.push_back(std::make_unique<BarePort>("127.0." + std::to_string(1 + i / 200) + "." +
                                                     std::to_string(1 + i % 200)));
        spoofed.back()->send(initials[i], loopback_of(*server));
    }
    // Only a few are taken on; every other one was asked to prove its address.
    std::size_t retries = 0;
    for (auto& s : spoofed)
        for (const auto& d : s->receive(20ms)) retries += is_retry(d);
    EXPECT_LE(server->connection_count(), kLimits.validation.unproven_before_retry);
    EXPECT_GE(retries, initials.size() - kLimits.validation.unproven_before_retry);
    expect_a_real_peer_connects();
}

TEST_F(QuicStranger, OneAddressGetsOnlyAFewUnprovenHandshakes) {
    const auto initials = client_initials(20);
    BarePort stranger("127.0.0.1");
    for (const auto& d : initials) stranger.send(d, loopback_of(*server));
    std::size_t retries = 0;
    for (const auto& d : stranger.receive(300ms)) retries += is_retry(d);
    EXPECT_LE(server->connection_count(), kLimits.validation.unproven_per_address);
    EXPECT_EQ(retries, initials.size() - server->connection_count());
    expect_a_real_peer_connects();
}

// The hello's first datagram is lost, so the first packet the server sees of
// the connection holds the middle of the hello, which the transport will not
// start a connection on. The server answers with a Retry and keeps nothing;
// the client echoes the token with the whole hello and gets through.
TEST_F(QuicStranger, HandshakeStartingMidHelloIsAnsweredWithARetryAndTheEchoGetsThrough) {
    testsupport::UdpProxy proxy(loopback_of(*server), 0, 1);
    auto lost = std::make_shared<FirstDatagramLost>();
    proxy.set_filter([lost](bool from_dialler, std::span<const std::uint8_t> d) { return (*lost)(from_dialler, d); });
    auto client = bed.endpoint(client_key);
    auto r = bed.run(testsupport::dial_with(client, proxy.address(), big_hello_tls()), 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(lost->dropped);
    EXPECT_EQ(lost->retries, 1);
    EXPECT_EQ(server->connection_count(), 1u);
}

// A Retry token is proof only to the endpoint that issued it. Another
// endpoint hands the client one (as above); the client's echo then goes to
// this server, which already has as many unproven handshakes from the address
// as it takes and so insists on a token of its own.
TEST_F(QuicStranger, RetryTokenOfAnotherEndpointIsNoProofOfTheAddress) {
    const std::size_t budget = kLimits.validation.unproven_per_address;
    BarePort neighbour("127.0.0.1");
    for (const auto& d : client_initials(budget)) neighbour.send(d, loopback_of(*server));
    ASSERT_TRUE(testsupport::eventually([&] { return server->connection_count() == budget; }));

    auto issuer = bed.endpoint(server_key);
    testsupport::UdpProxy proxy(loopback_of(*issuer), 0, 1);
    auto lost = std::make_shared<FirstDatagramLost>();
    const auto target = loopback_of(*server);
    testsupport::UdpProxy* steer = &proxy;
    proxy.set_filter([lost, steer, target](bool from_dialler, std::span<const std::uint8_t> d) {
        const bool pass = (*lost)(from_dialler, d);
        if (!from_dialler && lost->retries == 1) steer->retarget(target);  // the echo goes elsewhere
        return pass;
    });
    auto t = testsupport::fast_timings();
    t.handshake_timeout = 1s;
    auto client = bed.endpoint(client_key, t);
    auto r = bed.run(testsupport::dial_with(client, proxy.address(), big_hello_tls()), 5s);
    EXPECT_FALSE(r) << "a handshake on a token another endpoint issued";
    EXPECT_GE(lost->retries, 2) << "the echo with the other endpoint's token was not asked for proof";
    EXPECT_EQ(server->connection_count(), budget);
    EXPECT_EQ(issuer->connection_count(), 0u);
}

TEST_F(QuicStranger, UnprovenHandshakesLiveOnlyShortly) {
    auto t = testsupport::fast_timings();
    t.unproven_handshake = 300ms;
    ASSERT_GT(t.handshake_timeout, 2s);
    server = bed.endpoint(server_key, t);
    const auto initials = client_initials(1);
    BarePort spoofed("127.0.9.1");
    spoofed.send(initials.front(), loopback_of(*server));
    // The attempt ends, and is handed to accept as failed, long before the
    // handshake limit of proven ones.
    auto in = bed.run(server->accept(), 2s);
    ASSERT_TRUE(in);
    EXPECT_TRUE((*in)->close_reason());
}

// A host that answers our Retry and then never finishes its handshakes: a
// real dialling endpoint behind a proxy that passes the server only the
// Retry packets, so the dialler echoes its token (proving its address) and
// never hears the rest of the handshake.
class Staller {
public:
    Staller(QuicTestBed& bed, const DeviceEndpoint& server, const identity::DeviceKey& server_key,
            const std::string& address)
        : proxy_(loopback_of(server), 0, 1, address), key_(identity::DeviceKey::generate()) {
        proxy_.set_filter([sent = sent_, retries = retries_, proofs = proofs_, proxy = &proxy_](
                              bool from_dialler, std::span<const std::uint8_t> d) {
            const auto h = long_header(d);
            if (from_dialler) {
                ++*sent;
                if (h) proofs->sent(h->scid, h->initial_with_token, proxy->forwarded());
                return true;
            }
            const bool retry = is_retry(Bytes(d.begin(), d.end()));
            if (retry) ++*retries;
            if (h) proofs->answered(h->dcid, retry);
            return retry;
        });
        auto t = testsupport::fast_timings();
        t.handshake_timeout = 10s;  // keeps echoing; the server's limit is what ends it
        client_ = bed.endpoint(key_, t);
        const std::string alpn(KESTAVON_ALPN);
        tls_ = std::move(client_tls_config(key_, PeerPin::expected(server_key.public_key()),
                                           {reinterpret_cast<const std::uint8_t*>(alpn.data()), alpn.size()}))
                   .value();
    }
    ~Staller() { client_->close(0, ""); }

    void open(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            dials_.push_back(
                std::move(client_->connect(proxy_.address(), tls_, KESTAVON_SERVER_NAME)).value());
    }
    int retries() const { return *retries_; }
    // Datagrams the dialler sent towards the server.
    int sent() const { return *sent_; }
    // Dials the server has heard from.
    std::size_t dials() const { return proofs_->dials(); }
    // At least `dials` dials went out, the server answered each, every one
    // it asked to prove its address has echoed its token, and the last echo
    // is on its way to the server (ahead of anything sent later): the
    // server takes those proofs before any newer attempt.
    bool settled(std::size_t dials) const { return proofs_->settled(dials, proxy_.forwarded()); }

private:
    // What the proxy's thread saw of the dials, by their own connection IDs
    // (the server's answers are sent to it, the dial's packets come from it).
    class Proofs {
    public:
        void sent(const std::string& dial, bool echo, std::uint64_t forwarded_before) {
            std::lock_guard lock(mu_);
            dials_.insert(dial);
            if (echo && echoed_.insert(dial).second) last_echo_after_ = forwarded_before;
        }
        void answered(const std::string& dial, bool retry) {
            std::lock_guard lock(mu_);
            (retry ? asked_ : taken_).insert(dial);
        }
        std::size_t dials() const {
            std::lock_guard lock(mu_);
            return dials_.size();
        }
        bool settled(std::size_t dials, std::uint64_t forwarded_now) const {
            std::lock_guard lock(mu_);
            if (dials_.size() < dials) return false;
            for (const auto& d : dials_)
                if (asked_.count(d) ? !echoed_.count(d) : !taken_.count(d)) return false;
            return forwarded_now > last_echo_after_;
        }

    private:
        mutable std::mutex mu_;
        std::set<std::string> dials_;
        std::set<std::string> asked_;  // sent a Retry
        std::set<std::string> taken_;  // answered without one
        std::set<std::string> echoed_;
        std::uint64_t last_echo_after_ = 0;
    };

    testsupport::UdpProxy proxy_;
    identity::DeviceKey key_;
    std::shared_ptr<std::atomic<int>> retries_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Proofs> proofs_ = std::make_shared<Proofs>();
    std::shared_ptr<DeviceEndpoint> client_;
    std::shared_ptr<const TlsConfig> tls_;
    std::vector<std::shared_ptr<QuicConnection>> dials_;
};

class QuicStall : public QuicStranger {
protected:
    static constexpr std::size_t kStalled = 80;

    // Opens the stalled handshakes and waits until the server holds as many
    // as it will and has been sent every one's first flight and every proof.
    void stall_from(Staller& staller, std::size_t at_least_held) {
        staller.open(kStalled);
        ASSERT_TRUE(testsupport::eventually([&] { return staller.sent() >= static_cast<int>(kStalled); }));
        ASSERT_TRUE(testsupport::eventually([&] { return server->connection_count() >= at_least_held; }));
        ASSERT_GT(staller.retries(), 0) << "the staller proved its address";
        ASSERT_TRUE(testsupport::eventually([&] { return staller.settled(kStalled); }));
    }

    // A real peer on another address connects, and soon.
    void expect_another_host_connects_within(std::chrono::milliseconds bound) {
        auto client = bed.endpoint(client_key, {}, "127.0.0.2");
        const auto started = Clock::now();
        auto r = bed.run(dial(client, loopback_of(*server), server_key.public_key()), 5s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        RecordProperty("connect_ms", static_cast<int>(took.count()));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_LT(took, bound);
    }
};

TEST_F(QuicStall, OneHostStallingValidatedHandshakesHoldsOnlyItsOwnFewPlaces) {
    const std::size_t cap = Timings{}.incoming_handshakes_per_address;
    Staller staller(bed, *server, server_key, "127.0.0.1");
    stall_from(staller, cap);
    EXPECT_LE(server->connection_count(), cap);
    expect_another_host_connects_within(2s);
}

// A host behind the same address as the staller (a neighbour behind one NAT):
// its Initial is asked to prove the address instead of being dropped, and the
// proof takes the place of the address's oldest stalled handshake. The staller
// keeps stalling between the neighbour's dials.
TEST_F(QuicStall, ANeighbourOnTheStallersAddressStillGetsIn) {
    const std::size_t cap = Timings{}.incoming_handshakes_per_address;
    Staller staller(bed, *server, server_key, "127.0.0.1");
    stall_from(staller, cap);
    auto neighbour = bed.endpoint(client_key, {}, "127.0.0.1");
    for (int attempt = 0; attempt < 6; ++attempt) {
        auto r = bed.run(dial(neighbour, loopback_of(*server), server_key.public_key()), 5s);
        ASSERT_TRUE(r) << "attempt " << attempt << ": " << r.error().message();
        r->connection->close(0, "");
        // The staller's fresh proofs each push out the address's oldest
        // handshake, as any newcomer's does: they are all in before the
        // neighbour dials again, or they would push it out mid-handshake.
        const std::size_t dials = staller.dials();
        staller.open(cap);
        ASSERT_TRUE(testsupport::eventually([&] { return staller.settled(dials + cap); }));
    }
    EXPECT_LE(server->connection_count(), cap + 6);
}

TEST_F(QuicStall, WhenEveryPendingPlaceIsTakenTheOldestHandshakeMakesRoom) {
    // One host may hold every place here, so only the eviction lets the
    // real peer in.
    auto t = Timings{};
    t.incoming_handshakes_per_address = 1000;
    server = bed.endpoint(server_key, t);
    Staller staller(bed, *server, server_key, "127.0.0.1");
    stall_from(staller, kLimits.max_pending_incoming);
    EXPECT_LE(server->connection_count(), kLimits.max_pending_incoming);
    expect_another_host_connects_within(2s);
}

TEST_F(QuicStall, AStalledHandshakeFromAProvenAddressEndsAfterTheIncomingLimit) {
    auto t = testsupport::fast_timings();
    t.handshake_timeout = 10s;
    t.incoming_handshake = 500ms;
    ASSERT_GE(t.unproven_handshake, 5s);
    server = bed.endpoint(server_key, t);
    Staller staller(bed, *server, server_key, "127.0.0.1");
    const auto started = Clock::now();
    staller.open(t.incoming_handshakes_per_address);
    // Every one, those that echoed a Retry too, is handed to accept as
    // failed long before either of the other limits.
    for (std::size_t i = 0; i < t.incoming_handshakes_per_address; ++i) {
        auto in = bed.run(server->accept(), 4s);
        ASSERT_TRUE(in) << i;
        EXPECT_TRUE((*in)->close_reason()) << i;
    }
    EXPECT_GT(staller.retries(), 0);
    EXPECT_LT(Clock::now() - started, 4s);
}

}  // namespace
}  // namespace kestavon::net

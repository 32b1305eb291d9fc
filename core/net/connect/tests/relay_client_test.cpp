// The relay client against the test relay on loopback: binding with every way
// a relay can misbehave, and QUIC end to end through it.

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <thread>

#include "net/base/socket_addr_text.h"
#include "net/connect/relay_client.h"
#include "net/connect/relay_datagram.h"
#include "net/framing/framed.h"
#include "net/tls/device_certificate.h"
#include "protocol/decode.h"
#include "runtime/channel.h"
#include "support/general/eventually.h"
#include "support/general/hex.h"
#include "support/general/log_capture.h"
#include "support/net/quic_test_bed.h"
#include "support/net/udp_relay.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::hex;
using testsupport::BindResponse;
using testsupport::UdpRelay;

// Runs binding, dialling and accepting over real UDP sockets against a relay in the same process.
// A test first scripts the relay's answers, then blocks in bed.run until the coroutine under test
// is done, and finally reads what the relay recorded. Tokens take their address from the current
// `relay`, so a test that replaces it must do so before asking for a token. The meeting tests run
// both ends at once, with the accepting side in a spawned task, and report through strings or
// codes that are checked outside the coroutine.
class RelayClient : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = UdpRelay::start(bed.executor(), {});
        // A fatal failure in SetUp keeps the test body from running, so the tests can use `relay`
        // without a null check.
        ASSERT_TRUE(r) << r.error();
        relay = std::move(*r);
    }

    // Tokens made with the default pair id belong to the same pair, which is how the two ends of a
    // meeting find each other at the relay.
    protocol::RelayToken token_for(const std::string& relay_addr, const std::string& pair = "pair-1") {
        protocol::RelayToken t;
        t.set_relay_addr(relay_addr);
        t.set_pair_id(pair);
        // Half the range of the type lies far beyond any real clock, so the token does not expire
        // during a test.
        t.mutable_expires_at()->set_unix_millis(UINT64_MAX / 2);
        return t;
    }
    protocol::RelayToken token() { return token_for(socket_addr_text(relay->address())); }

    rt::Result<RelayBinding, NetError> bind(protocol::RelayToken t, RelayRole role = RELAY_ROLE_INITIATOR) {
        return bed.run(relay_bind(key, std::move(t), role, timings));
    }

    // Declared first and therefore destroyed last: the relay was started on its executor and is
    // let go before it.
    testsupport::QuicTestBed bed;
    net::Timings timings = testsupport::fast_timings();
    identity::DeviceKey key = identity::DeviceKey::generate();
    std::shared_ptr<UdpRelay> relay;
};

TEST_F(RelayClient, BindsAndHandsTheSameSocketToAnEndpoint) {
    auto b = bind(token());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->relay, relay->address());
    const auto requests = relay->bind_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The relay registered the very socket the endpoint now runs QUIC on.
    EXPECT_EQ(requests[0].from.port(), b->endpoint->local_address().port());
    // The socket is bound to the wildcard address while the relay sees a concrete source address,
    // which is why the check above compares ports alone.
    EXPECT_EQ(b->endpoint->local_address().address(), asio::ip::make_address("0.0.0.0"));
}

TEST_F(RelayClient, SilentRelayGetsThreeIdenticalRequestsThenTimeout) {
    // More silences than the three requests expected, so that a surplus request would go
    // unanswered too and show up in the count.
    for (int i = 0; i < 5; ++i) relay->script(BindResponse::silence());
    const auto started = std::chrono::steady_clock::now();
    auto b = bind(token());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "Zeitüberschreitung: Relay antwortet nicht");
    const auto requests = relay->bind_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].bytes, requests[1].bytes);
    EXPECT_EQ(requests[1].bytes, requests[2].bytes);
    EXPECT_EQ(requests[0].bytes.back(), 0x01);  // Initiator
    for (int i = 1; i < 3; ++i) {
        const auto gap = requests[i].at - requests[i - 1].at;
        // The times are taken on arrival at the relay, not on sending, so a gap may come out
        // slightly shorter than the wait itself.
        EXPECT_GE(gap, timings.relay_reply_wait - 20ms);
        EXPECT_LT(gap, timings.relay_reply_wait * 3);
    }
    // Three waits, not two: the client also waits after its last request before it gives up.
    EXPECT_GE(took, timings.relay_reply_wait * 3 - 20ms);
}

TEST_F(RelayClient, MisbehavingRelays) {
    const auto ok_reply = encode_bind_reply(true, "");
    // A valid acceptance in its first 512 bytes, followed by bytes that make
    // the whole datagram invalid: only a client that parses a cut-off datagram
    // takes it.
    auto cut_off_acceptance = hex("00 4b 56 52 08 01 1a");
    cut_off_acceptance.push_back(static_cast<std::uint8_t>(RELAY_REPLY_BUF - 8));
    cut_off_acceptance.resize(RELAY_REPLY_BUF, 'x');
    cut_off_acceptance.resize(RELAY_REPLY_BUF + 100, 0xff);
    const auto junk = hex("de ad be ef");
    // The relay uses up one script entry per bind request and accepts once the script is empty.
    // One bad reply therefore means bound with two requests: the bad one triggers a resend, and
    // that is accepted. The delayed reply arrives after one and a half waits, between the second
    // request at one wait and the third at two.
    struct Case {
        const char* name;
        std::vector<BindResponse> script;
        const char* error;  // null: bound
        std::size_t requests;
    } cases[] = {
        {"refusal carries the relay's detail",
         {BindResponse::refuse("voll")},
         "Relay hat die Anmeldung abgelehnt: voll",
         1},
        {"the magic alone is a refusal without detail",
         {BindResponse::raw(hex("00 4b 56 52"))},
         "Relay hat die Anmeldung abgelehnt: ",
         1},
        {"a reply from another port is ignored", {BindResponse::raw_from_other_port(ok_reply)}, nullptr, 2},
        {"a reply shorter than the magic is ignored", {BindResponse::raw(hex("00 4b 56"))}, nullptr, 2},
        {"a reply with another magic is ignored",
         {BindResponse::raw(hex("00 4b 56 53 08 01"))},
         nullptr,
         2},
        {"a reply that does not decode is ignored",
         {BindResponse::raw(hex("00 4b 56 52 08"))},
         nullptr,
         2},
        {"unknown fields in a reply are skipped",
         {BindResponse::raw(hex("00 4b 56 52 08 01 18 07"))},
         nullptr,
         1},
        {"a reply to the first request during the second wait is taken",
         {BindResponse::normal().after(timings.relay_reply_wait * 3 / 2), BindResponse::silence()},
         nullptr,
         2},
        {"a stray datagram after the third request sends a fourth",
         {BindResponse::silence(), BindResponse::silence(), BindResponse::raw(junk), BindResponse::silence()},
         "Zeitüberschreitung: Relay antwortet nicht",
         4},
        {"an over-long datagram is dropped, not parsed",
         {BindResponse::raw(cut_off_acceptance), BindResponse::refuse("zweite")},
         "Relay hat die Anmeldung abgelehnt: zweite",
         2},
        {"endless stray datagrams end the binding", std::vector<BindResponse>(30, BindResponse::raw(junk)),
         "Zeitüberschreitung: Relay antwortet nicht", RELAY_BIND_MAX_REQUESTS},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new relay per case starts with an empty script and an empty record, so the request
        // counts below are exact. token() then takes the new relay's address.
        auto r = UdpRelay::start(bed.executor(), {});
        ASSERT_TRUE(r);
        relay = std::move(*r);
        for (auto& s : c.script) relay->script(s);
        auto b = bind(token());
        if (c.error) {
            ASSERT_FALSE(b);
            EXPECT_EQ(b.error().message(), c.error);
        } else {
            EXPECT_TRUE(b) << b.error().message();
        }
        EXPECT_EQ(relay->bind_requests().size(), c.requests);
    }
}

// Most of these lack a host or a port. "no-such-host.invalid:4000" is well formed and fails in
// name resolution instead, since .invalid is reserved and does not resolve. Both kinds of failure
// share the error kind of a refusal by the relay.
TEST_F(RelayClient, AddressesThatAreNoRelayFailBeforeAnythingIsSent) {
    for (const char* addr : {"", "127.0.0.1", "[::1]", "relay:", ":4000", "no-such-host.invalid:4000"}) {
        auto b = bind(token_for(addr));
        ASSERT_FALSE(b) << addr;
        EXPECT_TRUE(b.error().is(NetError::Kind::RelayRejected)) << addr;
        EXPECT_EQ(b.error().message(),
                  std::string("Relay hat die Anmeldung abgelehnt: Relay-Adresse ungültig: ") + addr);
    }
    EXPECT_TRUE(relay->received().empty());
}

TEST_F(RelayClient, HostNamesAreResolved) {
    auto b = bind(token_for("localhost:" + std::to_string(relay->address().port())));
    ASSERT_TRUE(b) << b.error().message();
    // Compares the port alone, because the address depends on what the resolver returns for
    // localhost.
    EXPECT_EQ(b->relay.port(), relay->address().port());
}

TEST_F(RelayClient, Ipv6RelayGetsAnIpv6Socket) {
    // Port 0 lets the system choose a free one; the token below has to ask the relay for it.
    auto r = UdpRelay::start(bed.executor(), {asio::ip::udp::endpoint(asio::ip::make_address("::1"), 0), {}});
    // A machine without ::1 skips the test rather than failing it.
    if (!r) GTEST_SKIP() << "no IPv6 loopback here: " << r.error();
    relay = std::move(*r);
    auto b = bind(token_for("[::1]:" + std::to_string(relay->address().port())));
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->endpoint->local_address().address(), asio::ip::make_address("::"));
}

TEST_F(RelayClient, OversizedTokenIsRefusedWithoutSending) {
    auto t = token();
    // The signature alone exceeds the 1200 bytes allowed for the body, so encoding fails before
    // there is anything to send.
    t.set_signature(std::string(1300, 's'));
    auto b = bind(t);
    ASSERT_FALSE(b);
    // Must hold before frame_error() is dereferenced in the next check.
    ASSERT_TRUE(b.error().is(NetError::Kind::Frame));
    EXPECT_EQ(b.error().frame_error()->kind(), FrameError::Kind::TooLarge);
    EXPECT_TRUE(relay->received().empty());
}

// A flood of junk and repeated bind requests: the relay's own record stays
// bounded, keeps the latest of each kind, and still counts everything.
TEST_F(RelayClient, TestRelayRecordsOnlyTheLatestDatagrams) {
    UdpRelay::Config config;
    // The limit applies to each of the two records separately: eight datagrams and eight bind
    // requests are kept.
    config.record_limit = 8;
    auto r = UdpRelay::start(bed.executor(), config);
    ASSERT_TRUE(r) << r.error();
    relay = std::move(*r);
    // Never run: the blocking send_to calls below do not need it.
    asio::io_context io;
    asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto bind_request = encode_bind_request(token(), RELAY_ROLE_INITIATOR);
    ASSERT_TRUE(bind_request);
    for (int i = 0; i < 200; ++i) {
        const std::uint8_t junk[] = {static_cast<std::uint8_t>(i), 0xee};
        sender.send_to(asio::buffer(junk), relay->address());
        // True for i = 0, 20, ... 180, which adds ten bind requests to the 200 junk datagrams: 210
        // in all.
        if (i % 20 == 0) sender.send_to(asio::buffer(*bind_request), relay->address());
    }
    // send_to returns before the relay has read anything, so the test has to wait for the total.
    // The counter goes on past the record limit.
    ASSERT_TRUE(testsupport::eventually([&] { return relay->received_count() == 210; }))
        << relay->received_count() << " of 210 arrived";
    const auto kept = relay->received();
    ASSERT_EQ(kept.size(), 8u);
    // The last round is i = 199, which sends no bind request, so its junk is the latest datagram.
    EXPECT_EQ(kept.back().bytes, (std::vector<std::uint8_t>{199, 0xee}));
    EXPECT_EQ(relay->bind_requests().size(), 8u);
}

// Both ends of an offer meet at the relay.
class RelayedMeeting : public RelayClient {
protected:
    // `controller` dials and `controlled` accepts. Each side is given the public key of the other
    // as the one to expect.
    identity::DeviceKey controller = identity::DeviceKey::generate();
    identity::DeviceKey controlled = identity::DeviceKey::generate();

    asio::awaitable<rt::Result<PeerConnection, NetError>> accept_controller(
        std::chrono::milliseconds timeout) {
        // Not a coroutine: token() is evaluated when this is called, not when the result is
        // awaited.
        return relay_accept(controlled, token(), controller.public_key(), timeout, timings);
    }
};

protocol::RendezvousMessage text_message(const std::string& text) {
    protocol::RendezvousMessage m;
    // Borrows the detail field of the error message to carry plain text; ping() reads the answer
    // from the same field.
    m.mutable_error()->set_detail(text);
    return m;
}

// Answers the first message on the first stream the peer opens with the same.
asio::awaitable<std::string> echo_once(PeerConnection c) {
    auto s = co_await accept_bi_stream(c.connection);
    if (!s) co_return "accept: " + s.error().message();
    auto m = co_await read_rendezvous_message(*s);
    if (!m) co_return "read: " + m.error().message();
    if (auto w = co_await write_rendezvous_message(*s, *m); !w) co_return "write: " + w.error().message();
    (void)s->send_half().finish();
    // Returns once the connection is closed, so the caller must close it before joining this task
    // or the join does not finish. The empty result means success.
    co_await c.connection->closed();
    co_return "";
}

asio::awaitable<std::string> ping(PeerConnection c) {
    // QUIC tells the peer about a new stream only when something is sent on it, so the write below
    // is what lets echo_once() get past its accept.
    auto s = co_await open_bi_stream(c.connection);
    if (!s) co_return "open: " + s.error().message();
    if (auto w = co_await write_rendezvous_message(*s, text_message("ping")); !w)
        co_return "write: " + w.error().message();
    auto m = co_await read_rendezvous_message(*s);
    if (!m) co_return "read: " + m.error().message();
    co_return m->error().detail();
}

TEST_F(RelayedMeeting, QuicRunsEndToEndThroughTheRelay) {
    // The closure is a temporary that lives until bed.run has returned, so its references stay
    // valid across suspensions. The fatal gtest assertions use a plain return, which a coroutine
    // does not allow; hence the text results.
    auto both = bed.run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // Has to run alongside the dial, which cannot complete its handshake until somebody
        // answers at the other end.
        auto accepting = rt::spawn(
            ex, [&] { return accept_controller(3s); }, "relay accept");
        auto dialled = co_await connect_via_relay(controller, token(), controlled.public_key(), timings);
        // Joined before any early return, so that the task, which uses the fixture, is not left
        // running.
        auto accepted = co_await accepting.join();
        if (!dialled) co_return "dial: " + dialled.error().message();
        // Two layers can fail: the join of the task, and the acceptance inside it.
        if (!accepted || !*accepted) co_return "accept failed";
        PeerConnection in = std::move(**accepted);
        if (dialled->path != path_kind::Relay || in.path != path_kind::Relay) co_return "path not relay";
        if (in.peer_key != controller.public_key()) co_return "wrong key accepted";
        auto echo = rt::spawn(
            ex, [in]() { return echo_once(in); }, "echo");
        auto answer = co_await ping(*dialled);
        // Comes before the join because echo_once() waits for the close. The ping has its answer
        // by then.
        close_connection(dialled->connection, "session end");
        auto echoed = co_await echo.join();
        // A clean echo adds an empty string, leaving exactly "ping"; an error from either side
        // spoils the comparison and appears in its output.
        co_return answer + (echoed ? *echoed : std::string("echo failed"));
    }());
    EXPECT_EQ(both, "ping");
    EXPECT_EQ(relay->complete_pairs(), 1u);
    // More than a few datagrams went through the relay, so the session did not find a direct path.
    EXPECT_GT(relay->forwarded(), 4u);
}

TEST_F(RelayedMeeting, AnotherKeyIsTurnedAwayAndTheExpectedOneStillGetsIn) {
    const auto stranger = identity::DeviceKey::generate();
    auto result = bed.run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        // One acceptance has to cover both dials: it turns the stranger away and goes on waiting
        // within the same three seconds.
        auto accepting = rt::spawn(
            ex, [&] { return accept_controller(3s); }, "relay accept");
        // The refusal may reach the stranger before its handshake is confirmed.
        auto wrong = co_await connect_via_relay(stranger, token(), controlled.public_key(), timings);
        std::string why;
        // Either the dial succeeded and the connection is closed afterwards, or the dial itself
        // failed with the close. The reason is read from whichever happened.
        if (wrong) {
            why = (co_await wrong->connection->closed()).reason;
        } else if (auto* lost = wrong.error().connection_error()) {
            why = lost->reason;
        }
        auto right = co_await connect_via_relay(controller, token(), controlled.public_key(), timings);
        auto accepted = co_await accepting.join();
        if (!right) co_return "dial: " + right.error().message();
        if (!accepted || !*accepted) co_return "accept failed";
        if ((**accepted).peer_key != controller.public_key()) co_return "wrong key accepted";
        if ((**accepted).path != path_kind::Relay) co_return "path not relay";
        // Reached only if the expected controller got in, so the result proves both halves of the
        // test.
        co_return why;
    }());
    EXPECT_EQ(result, "unexpected peer");
}

TEST_F(RelayedMeeting, FailedIncomingAttemptIsLoggedAndWaitedPast) {
    // Must exist before the attempt, or the line looked for below would not be captured.
    testsupport::LogCapture relay_log(kRelayLogTarget);
    const auto stranger = identity::DeviceKey::generate();
    auto result = bed.run([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto accepting = rt::spawn(
            ex, [&] { return accept_controller(3s); }, "relay accept");
        // A client that speaks another application protocol fails its handshake.
        auto odd = co_await relay_bind(stranger, token(), RELAY_ROLE_INITIATOR, timings);
        if (!odd) co_return "bind: " + odd.error().message();
        const testsupport::OddCertificate own{{device_certificate(stranger)->certificate_der}, {}};
        // The certificate belongs to the client's own key and the pin names the right server, so
        // what sets this client apart in the handshake is the protocol name "other/1".
        auto tls = testsupport::tls_from(TlsConfig::Role::Client, own, stranger,
                                     PeerPin::expected(controlled.public_key()), "other/1");
        // Dials from the endpoint that relay_bind returned, because the relay knows the peer by
        // that socket's port.
        auto refused = co_await testsupport::dial_with(odd->endpoint, odd->relay, tls);
        if (refused) co_return "the odd client got in";
        auto right = co_await connect_via_relay(controller, token(), controlled.public_key(), timings);
        auto accepted = co_await accepting.join();
        if (!right) co_return "dial: " + right.error().message();
        if (!accepted || !*accepted) co_return "accept failed";
        co_return (**accepted).peer_key == controller.public_key() ? "" : "wrong key accepted";
    }());
    EXPECT_EQ(result, "");
    // Looks for the fixed beginning only, as the cause that follows it is not part of the
    // expectation.
    EXPECT_NE(
        relay_log.text().find("debug Relay-Verbindung abgewiesen error=Verbindungsaufbau fehlgeschlagen: "),
        std::string::npos)
        << relay_log.text();
}

// The relay answers after 400 ms and the 500 ms for the peer start there, giving 900 ms. Counted
// from the call, the wait would be over after 500 ms.
TEST_F(RelayedMeeting, NoPeerTimesOutCountedFromTheBinding) {
    timings.relay_reply_wait = 1s;  // the late answer must not provoke a second request
    relay->script(BindResponse::normal().after(400ms));
    const auto started = std::chrono::steady_clock::now();
    auto r = bed.run(accept_controller(500ms));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Zeitüberschreitung: kein Peer über Relay");
    EXPECT_GE(took, 900ms);
}

// Whether the relay socket's port can be bound again, that is, whether the
// relay endpoint has been released.
bool port_is_free(asio::io_context& io, unsigned short port) {
    // Opened without address reuse, so binding fails while another socket holds the port. The
    // probe closes on return and leaves the port free again.
    asio::ip::udp::socket probe(io, asio::ip::udp::v4());
    std::error_code ec;
    probe.bind({asio::ip::udp::v4(), port}, ec);
    return !ec;
}

TEST_F(RelayedMeeting, EndpointOfAnAcceptanceWithoutResultIsReleased) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled while accepting" : "timed out");
        // A new relay per round, so that the first recorded request, and the port read from it,
        // belong to this round's task.
        auto r = UdpRelay::start(bed.executor(), {});
        ASSERT_TRUE(r);
        relay = std::move(*r);
        auto task = rt::spawn(
            bed.executor(),
            [this] {
                return relay_accept_task(controlled, token(), controller.public_key(), timings,
                                         [](PeerConnection) -> asio::awaitable<void> { co_return; });
            },
            "relay accept task");
        // Until the task has bound there is no port to look at, and aborting it would not exercise
        // the release.
        ASSERT_TRUE(testsupport::eventually([&] { return !relay->bind_requests().empty(); }));
        const auto port = relay->bind_requests()[0].from.port();
        if (cancel) {
            // The real socket is given a while to be closed too early, were
            // the task to let go of it.
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(port_is_free(bed.runtime().io_context(), port)) << "the endpoint is still accepting";
            task.abort();
        }
        (void)bed.run(task.join());
        // Checked after the join, when the task is over. In the round without abort, the join
        // lasts until the acceptance times out by itself.
        EXPECT_TRUE(port_is_free(bed.runtime().io_context(), port));
    }
}

TEST_F(RelayedMeeting, AcceptTaskHandsTheRelayedConnectionOn) {
    auto handed = bed.run([&]() -> asio::awaitable<std::int32_t> {
        auto ex = co_await asio::this_coro::executor;
        auto ch = rt::channel<PeerConnection>(1);
        // The handler gets its own copy of the sender and passes the connection on through the
        // channel, from which this coroutine takes it.
        auto tx = std::move(ch.first);
        auto rx = std::move(ch.second);
        auto task = rt::spawn(
            ex,
            [&, tx]() mutable {
                return relay_accept_task(controlled, token(), controller.public_key(), timings,
                                         [tx](PeerConnection c) mutable -> asio::awaitable<void> {
                                             (void)co_await tx.send(std::move(c));
                                         });
            },
            "relay accept task");
        auto dialled = co_await connect_via_relay(controller, token(), controlled.public_key(), timings);
        if (!dialled) co_return -1;
        auto got = co_await rx.receive();
        // The negative codes tell a failed dial (-1) from a channel that ended without a
        // connection (-2).
        co_return got ? got->path : -2;
    }());
    EXPECT_EQ(handed, path_kind::Relay);
}

TEST_F(RelayedMeeting, AcceptTaskWithoutPeerLogsItsEnd) {
    testsupport::LogCapture core("kestavon_core");
    // relay_accept_task has no timeout parameter and takes its limit from here, so this keeps the
    // test short.
    timings.relay_accept = 200ms;
    bool handled = false;
    // Returns nothing even when no peer came, so the log line and the uncalled handler are all
    // there is to check.
    bed.run(relay_accept_task(controlled, token(), controller.public_key(), timings,
                              [&](PeerConnection) -> asio::awaitable<void> {
                                  handled = true;
                                  co_return;
                              }));
    EXPECT_FALSE(handled);
    EXPECT_NE(
        core.text().find("debug Relay-Annahme ohne Ergebnis error=Zeitüberschreitung: kein Peer über Relay"),
        std::string::npos)
        << core.text();
}

}  // namespace
}  // namespace kestavon::net

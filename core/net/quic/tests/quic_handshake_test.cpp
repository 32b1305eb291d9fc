// Handshakes over real QUIC on loopback: who gets in, who does not, and what
// each side learns.

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/connect/peer_connection.h"
#include "net/tls/device_certificate.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::loopback_of;
using testsupport::QuicTestBed;
using Outcome = std::optional<rt::Result<PeerConnection, NetError>>;

// What the accepting side produced within `limit`: an outcome, or none.
asio::awaitable<Outcome> accept_within(std::shared_ptr<DeviceEndpoint> ep, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever succeeds first cancels the other; index 0 is the accept. An empty outcome
    // therefore means that the time ran out or that the accept itself yielded none.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (accept_connection(ep) || timer.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

// What the two ends of one attempt came to. The dialling side has a result in any case, the
// accepting side perhaps nothing.
struct Both {
    rt::Result<PeerConnection, NetError> dialled;
    Outcome accepted;
};

asio::awaitable<Both> dial_and_accept(std::shared_ptr<DeviceEndpoint> to,
                                      asio::awaitable<rt::Result<PeerConnection, NetError>> dialling) {
    using namespace asio::experimental::awaitable_operators;
    // The dialling coroutine was only created by the caller and starts here, together with the
    // accept. The 2 s limit matters for refused handshakes, where the accepting side may have
    // nothing to report and the && would otherwise go on waiting for it.
    auto [dialled, accepted] = co_await (std::move(dialling) && accept_within(to, 2s));
    co_return Both{std::move(dialled), std::move(accepted)};
}

// Holds only the keys and the test bed. Each test makes its endpoints itself, as many and with
// such TLS settings as it needs.
class QuicHandshake : public ::testing::Test {
protected:
    QuicTestBed bed;
    identity::DeviceKey client_key = identity::DeviceKey::generate();
    identity::DeviceKey server_key = identity::DeviceKey::generate();
};

TEST_F(QuicHandshake, RightPinConnectsAndBothSidesLearnTheOtherKey) {
    auto client = bed.endpoint(client_key);
    auto server = bed.endpoint(server_key);
    auto both = bed.run(dial_and_accept(server, dial(client, loopback_of(*server), server_key.public_key())));
    // Fatal, because the lines below reach into the connection.
    ASSERT_TRUE(both.dialled) << both.dialled.error().message();
    EXPECT_EQ(both.dialled->peer_key, server_key.public_key());
    EXPECT_EQ(both.dialled->path, path_kind::Lan);
    EXPECT_EQ(both.dialled->connection->alpn(), "kestavon/1");
    ASSERT_TRUE(both.accepted && *both.accepted)
        << (both.accepted ? both.accepted->error().message() : "nothing");
    const PeerConnection& in = **both.accepted;
    EXPECT_EQ(in.peer_key, client_key.public_key());
    EXPECT_EQ(in.path, path_kind::Lan);
    // The dial left from the endpoint's own port.
    EXPECT_EQ(in.connection->remote_address().port(), client->local_address().port());
    EXPECT_EQ(in.connection->peer_certificates().size(), 1u);
    // Compares with a certificate asked for anew, so it also requires device_certificate() to give
    // the same bytes for the same key each time.
    EXPECT_EQ(in.connection->peer_certificates()[0], device_certificate(client_key)->certificate_der);
}

// One way to spoil a handshake. A builder left null keeps that side as a device would have it, so
// a row changes just what it is about.
struct Refusal {
    const char* name;
    // Builds the client's TLS configuration; null: the device's own dial.
    std::function<std::shared_ptr<const TlsConfig>(const identity::DeviceKey& client,
                                                   const identity::PublicKey& pin)>
        client_tls;
    // Builds the server's TLS configuration; null: the device's own.
    std::function<std::shared_ptr<const TlsConfig>(const identity::DeviceKey& server)> server_tls;
    bool wrong_pin = false;
    std::uint64_t code = 0;      // QUIC error 0x100 + the TLS alert both sides report
    const char* text = nullptr;  // expected in the refusing side's error
};

// A client configuration with the device's own certificate and pin. Callers vary the protocol name
// or the priority string and leave the rest valid.
std::shared_ptr<const TlsConfig> device_client(const identity::DeviceKey& k, const identity::PublicKey& pin,
                                               std::string alpn, std::string priority = TLS_PRIORITY) {
    auto cert = device_certificate(k);
    return testsupport::tls_from(TlsConfig::Role::Client, {{cert->certificate_der}, {}}, k,
                             PeerPin::expected(pin), std::move(alpn), std::move(priority));
}

// Given only to the side that presents the P-256 certificate, so that its own settings allow
// signing with it and the refusal comes from what the other side takes.
const std::string kWithEcdsa = std::string(TLS_PRIORITY) + ":+SIGN-ECDSA-SECP256R1-SHA256";

// The codes are 0x100 plus the TLS alert: 0x12a is alert 42 (bad certificate), 0x174 is 116
// (certificate required), 0x128 is 40 (handshake failure) and 0x178 is 120 (no application
// protocol).
TEST_F(QuicHandshake, RefusedHandshakesFailOnBothSides) {
    const Refusal cases[] = {
        {"wrong pin", nullptr, nullptr, true, 0x12a, "Schlüssel der Gegenstelle stimmt nicht"},
        {"no client certificate",
         [](const auto& k, const auto& pin) {
             // The empty credentials make the client answer the server's certificate request with
             // nothing. The pin is right, so the server is the one that refuses.
             return testsupport::tls_from(TlsConfig::Role::Client, {}, k, PeerPin::expected(pin), "kestavon/1");
         },
         nullptr, false, 0x174},
        {"client sends a two-certificate chain",
         [](const auto& k, const auto& pin) {
             // The code is the same as for a wrong pin, 0x12a; only the expected text shows that
             // it was the chain that was refused.
             return testsupport::tls_from(TlsConfig::Role::Client, testsupport::ed25519_chain(k), k,
                                      PeerPin::expected(pin), "kestavon/1");
         },
         nullptr, false, 0x12a, "Zertifikatsketten werden nicht akzeptiert"},
        {"server sends a two-certificate chain", nullptr,
         [](const auto& k) {
             // The same in the other direction: here the client refuses, so the text turns up in
             // the dialling side's error.
             return testsupport::tls_from(TlsConfig::Role::Server, testsupport::ed25519_chain(k), k,
                                      PeerPin::any_ed25519(), "kestavon/1");
         },
         false, 0x12a, "Zertifikatsketten werden nicht akzeptiert"},
        {"client certificate with a P-256 key",
         [](const auto& k, const auto& pin) {
             return testsupport::tls_from(TlsConfig::Role::Client, testsupport::p256_certificate(), k,
                                      PeerPin::expected(pin), "kestavon/1", kWithEcdsa);
         },
         nullptr, false, 0x174},  // no certificate fits the ed25519-only request
        {"server certificate with a P-256 key", nullptr,
         [](const auto& k) {
             // Ends with a handshake failure, 0x128, and not with the 0x174 of the client's case:
             // a client can answer without a certificate, but this server has to present one.
             return testsupport::tls_from(TlsConfig::Role::Server, testsupport::p256_certificate(), k,
                                      PeerPin::any_ed25519(), "kestavon/1", kWithEcdsa);
         },
         false, 0x128},
        {"wrong application protocol",
         [](const auto& k, const auto& pin) { return device_client(k, pin, "other/1"); }, nullptr, false,
         0x178},
        {"client offers TLS 1.2 only",
         [](const auto& k, const auto& pin) {
             // Removes every version and adds back TLS 1.2 alone. QUIC requires TLS 1.3, so the
             // two sides have no version in common.
             return device_client(k, pin, "kestavon/1", "NORMAL:-VERS-ALL:+VERS-TLS1.2");
         },
         nullptr, false, 0x128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = bed.endpoint(client_key);
        // Only rows that spoil the server get an endpoint with a configuration of its own; the
        // others meet an ordinary device endpoint.
        auto server = c.server_tls ? bed.endpoint_with_tls(server_key, c.server_tls(server_key))
                                   : bed.endpoint(server_key);
        // The public half of a fresh key cannot match the server's, so the server behaves
        // correctly and only the client's expectation is wrong.
        const auto pin = c.wrong_pin ? identity::DeviceKey::generate().public_key() : server_key.public_key();
        auto tls =
            c.client_tls ? c.client_tls(client_key, pin) : device_client(client_key, pin, "kestavon/1");
        auto both = bed.run(dial_and_accept(server, testsupport::dial_with(client, loopback_of(*server), tls)));
        // In TLS 1.3 a client can complete its own part before the server has judged the client's
        // certificate. For the rows where the server refuses, this holds only if the dial waits
        // for the server's confirmation too.
        ASSERT_FALSE(both.dialled);
        // Has to be fatal: the next check dereferences connection_error(), which belongs to this
        // kind of error.
        ASSERT_EQ(both.dialled.error().kind(), NetError::Kind::ConnectionLost)
            << both.dialled.error().message();
        EXPECT_EQ(both.dialled.error().connection_error()->code, c.code) << both.dialled.error().message();
        // The accepting side never produced a connection.
        if (both.accepted) {
            ASSERT_FALSE(*both.accepted);
            EXPECT_EQ(both.accepted->error().kind(), NetError::Kind::ConnectionLost);
        }
        // Which side refuses differs from row to row, and the refusing side is the one with the
        // detailed text. Both messages are joined so that one search covers either case.
        if (c.text) {
            const std::string texts = both.dialled.error().message() + " | " +
                                      (both.accepted ? both.accepted->error().message() : std::string());
            EXPECT_NE(texts.find(c.text), std::string::npos) << texts;
        }
    }
}

// The client pins its own public key, while the server presents the certificate of server_key.
// Unlike the table above, this goes through the device's own dial().
TEST_F(QuicHandshake, DeviceDialWithWrongKeyFailsAtTheHandshake) {
    auto client = bed.endpoint(client_key);
    auto server = bed.endpoint(server_key);
    auto r = bed.run(dial(client, loopback_of(*server), client_key.public_key()));
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), NetError::Kind::ConnectionLost);
    EXPECT_EQ(r.error().connection_error()->code, 0x12au);  // alert 42, bad certificate
}

TEST_F(QuicHandshake, AcceptingSideTakesOddButEd25519Certificates) {
    // With both flags false the certificate is odd in its names alone; the other two cases each
    // add one defect.
    struct Case {
        const char* name;
        bool expired;
        bool broken_signature;
    };
    for (const Case c : {Case{"other names", false, false}, Case{"expired", true, false},
                         Case{"bad self-signature", false, true}}) {
        SCOPED_TRACE(c.name);
        auto client = bed.endpoint(client_key);
        auto server = bed.endpoint(server_key);
        // Only the client's certificate is odd. Its pin for the server is right, so a failure
        // could come only from how the accepting side treats that certificate.
        auto tls = testsupport::tls_from(
            TlsConfig::Role::Client,
            {{testsupport::odd_ed25519_certificate(client_key, c.expired, c.broken_signature)}, {}}, client_key,
            PeerPin::expected(server_key.public_key()), "kestavon/1");
        auto both = bed.run(dial_and_accept(server, testsupport::dial_with(client, loopback_of(*server), tls)));
        ASSERT_TRUE(both.dialled) << both.dialled.error().message();
        ASSERT_TRUE(both.accepted && *both.accepted);
        // The identity is taken from the certificate's key, so it has to come out right whatever
        // the rest of the certificate says.
        EXPECT_EQ((*both.accepted)->peer_key, client_key.public_key());
    }
}

// Dials with a foreign server name and still gets through, since the pinned key decides who the
// peer is. No accept is running here: the endpoint completes the handshake without the application
// asking for it.
TEST_F(QuicHandshake, ServerNameOfTheDialPlaysNoPart) {
    auto client = bed.endpoint(client_key);
    auto server = bed.endpoint(server_key);
    auto tls = device_client(client_key, server_key.public_key(), "kestavon/1");
    auto r = bed.run(testsupport::dial_with(client, loopback_of(*server), tls, "somewhere.example"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->peer_key, server_key.public_key());
}

TEST_F(QuicHandshake, OneSocketAcceptsAndDialsFromTheSamePort) {
    auto middle_key = identity::DeviceKey::generate();
    // Bound to the wildcard address, which cannot be dialled itself; loopback_of() gives the
    // address to use instead.
    auto middle = bed.endpoint(middle_key, {}, "0.0.0.0");
    auto in = bed.endpoint(client_key);
    auto out = bed.endpoint(server_key);
    auto accepted = bed.run(dial_and_accept(middle, dial(in, loopback_of(*middle), middle_key.public_key())));
    ASSERT_TRUE(accepted.dialled) << accepted.dialled.error().message();
    ASSERT_TRUE(accepted.accepted && *accepted.accepted);
    // The connection accepted before is still held in accepted, so the socket now carries an
    // incoming and an outgoing one side by side.
    auto dialled = bed.run(dial_and_accept(out, dial(middle, loopback_of(*out), server_key.public_key())));
    ASSERT_TRUE(dialled.dialled) << dialled.dialled.error().message();
    ASSERT_TRUE(dialled.accepted && *dialled.accepted);
    // The port that the far side sees is the one the middle endpoint listens on, so the dial did
    // not open a socket of its own.
    EXPECT_EQ((*dialled.accepted)->connection->remote_address().port(), middle->local_address().port());
    EXPECT_EQ((*dialled.accepted)->peer_key, middle_key.public_key());
}

TEST_F(QuicHandshake, TwoEndpointsDialEachOtherAtOnce) {
    using namespace asio::experimental::awaitable_operators;
    auto a = bed.endpoint(client_key);
    auto b = bed.endpoint(server_key);
    auto run = [&]() -> asio::awaitable<std::tuple<rt::Result<PeerConnection, NetError>,
                                                   rt::Result<PeerConnection, NetError>, Outcome, Outcome>> {
        // All four operations run at once, and their results come back as one flat tuple in the
        // order written. Each endpoint is dialling while it accepts.
        co_return co_await (dial(a, loopback_of(*b), server_key.public_key()) &&
                            dial(b, loopback_of(*a), client_key.public_key()) && accept_within(a, 2s) &&
                            accept_within(b, 2s));
    };
    auto [ab, ba, at_a, at_b] = bed.run(run());
    ASSERT_TRUE(ab && ba);
    ASSERT_TRUE(at_a && *at_a && at_b && *at_b);
    EXPECT_EQ(ab->peer_key, server_key.public_key());
    EXPECT_EQ(ba->peer_key, client_key.public_key());
    // What a accepted is b's dial, so it carries the server key; the one below is the reverse.
    EXPECT_EQ((*at_a)->peer_key, server_key.public_key());
    EXPECT_EQ((*at_b)->peer_key, client_key.public_key());
    // One dialled and one accepted: crossing dials between the same two endpoints stay two
    // separate connections.
    EXPECT_EQ(a->connection_count(), 2u);
    EXPECT_EQ(b->connection_count(), 2u);
    // Each of the four connections carries its own streams.
    auto echo = [](std::shared_ptr<QuicConnection> out, std::shared_ptr<QuicConnection> in,
                   std::string text) -> asio::awaitable<std::string> {
        // The stream is written before the other side accepts it, because in QUIC a peer learns of
        // a new stream only from the frames sent on it.
        auto s = co_await open_uni_stream(out);
        co_await (*s)->write_all(rt::SharedBytes::copy_of(text));
        (void)(*s)->finish();
        auto r = co_await accept_uni_stream(in);
        std::string got(64, '\0');
        auto n = co_await (*r)->read_some(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
        // The 64 bytes are more than either text needs; the string is cut to what was read, so it
        // compares equal without trailing zeros.
        got.resize(*n);
        co_return got;
    };
    // A dial's connection is paired with what the other endpoint accepted, as these are the two
    // ends of one connection. The second call does the same for the opposite dial.
    EXPECT_EQ(bed.run(echo(ab->connection, (*at_b)->connection, "a to b")), "a to b");
    EXPECT_EQ(bed.run(echo(ba->connection, (*at_a)->connection, "b to a")), "b to a");
}

// Two endpoints may share a device key. They look alike by certificate, but each derives its reset
// tokens from a key of its own.
TEST_F(QuicHandshake, EndpointsWithOneKeyShowOneCertificateButOwnResetKeys) {
    auto first = bed.endpoint(server_key);
    auto second = bed.endpoint(server_key);
    auto client = bed.endpoint(client_key);
    auto to_first = bed.run(dial(client, loopback_of(*first), server_key.public_key()));
    auto to_second = bed.run(dial(client, loopback_of(*second), server_key.public_key()));
    ASSERT_TRUE(to_first && to_second);
    EXPECT_EQ(to_first->connection->peer_certificates(), to_second->connection->peer_certificates());
    // The bytes not listed are zero. Both endpoints get the same connection id, so a difference
    // between the tokens can come only from the endpoints.
    const std::uint8_t cid[16] = {1, 2, 3};
    EXPECT_NE(first->stateless_reset_token(cid), second->stateless_reset_token(cid));
    // The token has to be repeatable: an endpoint that no longer knows a connection can only
    // compute it again from the id.
    EXPECT_EQ(first->stateless_reset_token(cid), first->stateless_reset_token(cid));
}

// Covers dials that fail locally, first through dial(), where the reason is wrapped in a NetError,
// then through the endpoint's connect(), which returns the ConnectError itself.
TEST_F(QuicHandshake, DialsThatCannotStart) {
    auto client = bed.endpoint(client_key);
    struct Case {
        const char* name;
        asio::ip::udp::endpoint to;
        ConnectError::Kind kind;
    };
    const Case cases[] = {
        {"port 0", {asio::ip::make_address("127.0.0.1"), 0}, ConnectError::Kind::InvalidRemoteAddress},
        {"unspecified", {asio::ip::make_address("0.0.0.0"), 4433}, ConnectError::Kind::InvalidRemoteAddress},
        {"IPv6 from an IPv4 socket",
         {asio::ip::make_address("::1"), 4433},
         ConnectError::Kind::InvalidRemoteAddress},
    };
    for (const auto& c : cases) {
        auto r = bed.run(dial(client, c.to, server_key.public_key()));
        ASSERT_FALSE(r) << c.name;
        // Checked fatally before connect_error() is dereferenced. This kind also sets these
        // failures apart from a ConnectionLost, which would mean that an attempt had been made.
        ASSERT_EQ(r.error().kind(), NetError::Kind::Connect) << c.name;
        EXPECT_EQ(r.error().connect_error()->kind, c.kind) << c.name;
    }
    // Dials the endpoint refuses before a packet leaves: each with the kind
    // that names why.
    const asio::ip::udp::endpoint somewhere{asio::ip::make_address("127.0.0.1"), 9};
    const std::span<const std::uint8_t> alpn{reinterpret_cast<const std::uint8_t*>(KESTAVON_ALPN.data()),
                                             KESTAVON_ALPN.size()};
    // Valid in every respect, so the rows that use it can fail only because of their server name.
    auto client_tls = std::move(client_tls_config(client_key, PeerPin::expected(server_key.public_key()), alpn)).value();
    // Made from the same key but for the accepting role, which connect() has to refuse just as it
    // refuses a missing configuration.
    auto server_role = std::move(server_tls_config(client_key)).value();
    struct Start {
        const char* name;
        std::shared_ptr<const TlsConfig> tls;
        const char* server_name;
        ConnectError::Kind kind;
    };
    const Start starts[] = {
        {"no TLS configuration", nullptr, KESTAVON_SERVER_NAME, ConnectError::Kind::NoDefaultClientConfig},
        {"a server's TLS configuration", server_role, KESTAVON_SERVER_NAME,
         ConnectError::Kind::NoDefaultClientConfig},
        {"empty server name", client_tls, "", ConnectError::Kind::InvalidServerName},
        {"server name with a space", client_tls, "kestavon device", ConnectError::Kind::InvalidServerName},
        {"address literal as server name", client_tls, "127.0.0.1", ConnectError::Kind::InvalidServerName},
        {"label starting with a hyphen", client_tls, "-kestavon", ConnectError::Kind::InvalidServerName},
    };
    for (const auto& c : starts) {
        auto r = client->connect(somewhere, c.tls, c.server_name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().description();
    }
    // None of the refused dials may leave a connection behind in the endpoint.
    EXPECT_EQ(client->connection_count(), 0u);
    // The counterpart to the refused names: dots, and a hyphen inside a label, are allowed.
    // Success means only that the attempt has started, as connect() does not wait for the
    // handshake and no peer is needed.
    EXPECT_TRUE(client->connect(somewhere, client_tls, "kestavon.example-1")) << "a plain host name";

    // The address dialled next is the one that was just accepted as a target, so the failure comes
    // from the closed endpoint.
    client->close(0, "shutdown");
    auto r = bed.run(dial(client, {asio::ip::make_address("127.0.0.1"), 9}, server_key.public_key()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Verbindungsaufbau fehlgeschlagen: Endpunkt wird beendet");
}

TEST_F(QuicHandshake, EndpointOnAnUnusableSocketFails) {
    asio::ip::udp::socket closed(bed.io(), asio::ip::udp::v4());
    // Leaves a socket object without an open descriptor. make_endpoint() has to report that as an
    // error result.
    closed.close();
    auto r = make_endpoint(std::move(closed), server_key, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), NetError::Kind::Socket);
    // Position 0 means that the message starts with this prefix. What follows is left unchecked.
    EXPECT_EQ(r.error().message().rfind("Socket: ", 0), 0u);
}

}  // namespace
}  // namespace kestavon::net

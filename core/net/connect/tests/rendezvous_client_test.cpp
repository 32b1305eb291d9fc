// The rendezvous client against the test server: what it sends, what it
// makes of every kind of reply, and how it keeps and replaces its connection.

#include <gtest/gtest.h>
#include <asio/this_coro.hpp>

#include <atomic>
#include <mutex>

#include "identity/device_id.h"
#include "net/base/socket_addr_text.h"
#include "protocol/decode.h"
#include "runtime/channel.h"
#include "support/general/eventually.h"
#include "support/general/hex.h"
#include "support/net/rendezvous_fixture.h"

namespace kestavon::net {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::hex;
using testsupport::Exchange;
using testsupport::ScriptedReply;

// Codes are cast from plain integers, so a test can put any number on the wire.
protocol::RendezvousMessage with_error(std::int32_t code, const std::string& detail) {
    protocol::RendezvousMessage m;
    m.mutable_error()->set_code(static_cast<protocol::ErrorCode>(code));
    m.mutable_error()->set_detail(detail);
    return m;
}
// The error sits inside Registered beside the ID, unlike with_error(), where it is the whole
// reply. Passing code 0 still sets the error member, which is not the same as passing none.
protocol::RendezvousMessage registered(std::uint64_t id, std::optional<std::pair<int, std::string>> error) {
    protocol::RendezvousMessage m;
    m.mutable_registered()->mutable_device_id()->set_value(id);
    if (error) {
        m.mutable_registered()->mutable_error()->set_code(static_cast<protocol::ErrorCode>(error->first));
        m.mutable_registered()->mutable_error()->set_detail(error->second);
    }
    return m;
}
// The reflexive address is set even when an error is added, so a client that looked only at the
// address would take a refusal for success.
protocol::RendezvousMessage ack(std::optional<int> error_code) {
    protocol::RendezvousMessage m;
    m.mutable_announce_ack()->set_reflexive_addr("203.0.113.9:4000");
    if (error_code)
        m.mutable_announce_ack()->mutable_error()->set_code(static_cast<protocol::ErrorCode>(*error_code));
    return m;
}
// Carries nothing but the pair ID, by which the tests recognise an offer and its place in the
// order.
protocol::RendezvousMessage offer(const std::string& pair) {
    protocol::RendezvousMessage m;
    m.mutable_peer_offer()->set_pair_id(pair);
    return m;
}
// A well-formed message that answers none of the requests the tests send.
protocol::RendezvousMessage connect_result() {
    protocol::RendezvousMessage m;
    m.mutable_connect_result()->set_pair_id("x");
    return m;
}

constexpr const char* kSilent = "Zeitüberschreitung: Rendezvous-Server antwortet nicht";

// A reply of the test's choosing, and what the client must make of it.
struct ReplyCase {
    const char* name;
    ScriptedReply reply;
    const char* error;  // the NetError text; null: success
};

using RendezvousClientTest = testsupport::RendezvousFixture;

TEST_F(RendezvousClientTest, RegistersWithTheRequestThisProgramWrites) {
    auto dev = device();
    auto r = register_device(dev, "Laptop");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(identity::check_device_id(r->device_id().value()));
    const auto got = server->received(Exchange::Register);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, dev.key.public_key());
    // Version 1.0, the name, the OS code, "0.1.0"; inside the envelope.
    auto expected = hex("0a 15 0a 02 08 01 12 06");
    // The second byte, 0x15, is the length 21 of what follows: 4 bytes of version, 8 for the name
    // (tag, length, six letters), 2 for the OS code and 7 for "0.1.0". The minor version 0 takes
    // no bytes, as protobuf leaves out default values. Another name length would change both 0x15
    // and 06.
    for (char c : std::string("Laptop")) expected.push_back(static_cast<std::uint8_t>(c));
    for (auto b : hex("18 02 22 05")) expected.push_back(b);
    for (char c : std::string("0.1.0")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(protocol::encode(got[0].message), expected);
}

// Each row scripts one reply and then registers once. A null error expects success with the
// scripted ID. Where the server's detail is empty, the text ends after the code's name, without a
// trailing colon.
TEST_F(RendezvousClientTest, RegistrationReplies) {
    ReplyCase cases[] = {
        {"an error of code 0 inside Registered is no error",
         ScriptedReply::reply(registered(123456782, {{0, "x"}})), nullptr},
        {"an error inside Registered", ScriptedReply::reply(registered(123456782, {{3, "abc"}})),
         "Rendezvous: DeviceUnknown: abc"},
        {"the server's Error", ScriptedReply::reply(with_error(11, "db")), "Rendezvous: Internal: db"},
        {"an Error without detail", ScriptedReply::reply(with_error(2, "")), "Rendezvous: DeviceOffline"},
        {"an acknowledgement instead", ScriptedReply::reply(ack(std::nullopt)),
         "Rendezvous: unerwartete Antwort auf Registrierung"},
        {"an envelope without member", ScriptedReply::reply({}),
         "Rendezvous: unerwartete Antwort auf Registrierung"},
        {"a ConnectResult", ScriptedReply::reply(connect_result()),
         "Rendezvous: unerwartete Antwort auf Registrierung"},
        {"a reply that never comes", ScriptedReply::silence(), kSilent},
        {"the stream finished without reply", ScriptedReply::finish_stream(), "Stream geschlossen"},
    };
    // The device is shared by the whole table on purpose: a row that fails must leave the
    // connection fit for the next row, which the count at the end confirms.
    auto dev = device();
    for (auto& c : cases) {
        // Has to come before the call it answers. A script serves a single exchange; after it the
        // server answers by itself again.
        server->script(Exchange::Register, c.reply);
        auto r = register_device(dev);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->device_id().value(), 123456782u) << c.name;
        }
    }
    // One connection served every exchange, the silent one included.
    EXPECT_EQ(server->connections_accepted(), 1u);
}

// The exchange that was under way fails and is not repeated behind the caller's back. Only the
// next call dials again, which makes two connections in total.
TEST_F(RendezvousClientTest, ConnectionClosedDuringAnExchangeIsRedialledNextTime) {
    auto dev = device();
    server->script(Exchange::Register, ScriptedReply::close_connection());
    auto r = register_device(dev);
    ASSERT_FALSE(r);
    // The close can reach the waiting exchange through its stream or through the connection, so
    // both kinds are accepted.
    EXPECT_TRUE(r.error().is(NetError::Kind::Stream) || r.error().is(NetError::Kind::ConnectionLost))
        << r.error().message();
    EXPECT_TRUE(register_device(dev));
    EXPECT_EQ(server->connections_accepted(), 2u);
}

// Both tasks start while no connection exists. If each dialled for itself, the server would count
// two connections and see two source addresses.
TEST_F(RendezvousClientTest, ConcurrentFirstExchangesShareOneDial) {
    auto dev = device();
    // The coroutine uses the lambda's captures, so the lambda object must live until it ends. It
    // does, as a temporary of this statement, because run() hands back the finished result.
    auto both = bed.run([&]() -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto one = rt::spawn(
            ex, [&] { return dev.client->register_device("a", 2, "0.1.0"); }, "one");
        auto two = rt::spawn(
            ex, [&] { return dev.client->request_connection(123456782); }, "two");
        auto a = co_await one.join();
        auto b = co_await two.join();
        // The registration has to succeed, hence *a. For the request it is enough that its task
        // ended normally: nobody announced that ID, so the server may answer with a refusal.
        co_return a&&* a&& b;
    }());
    EXPECT_TRUE(both);
    EXPECT_EQ(server->connections_accepted(), 1u);
    const auto got = server->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].from, got[1].from);
}

// A server named by host: the first lookup hangs (as a resolver whose DNS
// server never answers), later ones answer at once. The caller in the hung
// lookup holds up nobody else and ends at the limit with the time-out.
TEST_F(RendezvousClientTest, ALookupThatHangsBlocksNoOtherCallerAndEndsWithTheTimeout) {
    net::Timings t = timings;
    // Limits the first caller's wait in the lookup; the other caller must finish although that
    // lookup is still held.
    t.rendezvous_exchange = 300ms;
    testsupport::Device dev;
    dev.endpoint = bed.endpoint(dev.key, t);
    auto named =
        net::RendezvousAddress::parse("rendezvous.invalid:" + std::to_string(server->address().port()));
    ASSERT_TRUE(named) << named.error();
    // Shared ownership, like the channels below, because a lookup can go on after the caller that
    // started it has given up.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    auto hung = std::make_shared<std::pair<rt::Sender<int>, rt::Receiver<int>>>(
        rt::channel<int>(1));  // never sent on
    // Told once the first caller is inside its lookup.
    auto entered = std::make_shared<std::pair<rt::Sender<int>, rt::Receiver<int>>>(rt::channel<int>(1));
    const auto address = server->address();
    // Expires once the hung lookup's frame is gone: the lookup outlives the
    // caller it held, and the test lets it end before the runtime goes.
    auto hung_frame = std::make_shared<std::weak_ptr<int>>();
    // Captures by value, so that the lookup refers to no local of a caller. A coroutine lambda's
    // captures live in the lambda object and not in the coroutine's frame, so that object must
    // outlast every lookup still running.
    net::RendezvousResolver resolver =
        [lookups, hung, entered, hung_frame,
         address](net::RendezvousAddress) -> asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>> {
        // fetch_add returns the old count: the first lookup gets 0 and waits, the second gets 1
        // and goes straight to the address.
        if (lookups->fetch_add(1) == 0) {
            // Owned by this coroutine frame alone. The weak pointer therefore expires exactly when
            // the frame is destroyed, which is how the test sees from outside that the lookup has
            // ended.
            auto in_frame = std::make_shared<int>(0);
            *hung_frame = in_frame;
            (void)entered->first.try_send(1);
            (void)co_await hung->second.receive();
        }
        co_return address;
    };
    dev.client =
        std::make_shared<net::RendezvousClient>(*named, dev.endpoint, server->public_key(), t, resolver);

    // Both are optional because joining a task can itself fail; an empty field means the task gave
    // no result, not that the exchange was refused.
    struct Outcomes {
        std::optional<rt::Result<protocol::Registered, NetError>> hung;
        std::optional<rt::Result<protocol::PeerOffer, NetError>> other;
    };
    auto outcomes = bed.run([&]() -> asio::awaitable<Outcomes> {
        auto ex = co_await asio::this_coro::executor;
        auto first = rt::spawn(
            ex, [&] { return dev.client->register_device("a", 2, "0.1.0"); }, "hung lookup");
        // The second caller starts once the first is inside its lookup.
        auto inside = co_await rt::with_timeout(5s, entered->second.receive());
        // The order matters: if the second caller looked up first, it would get count 0 and hang
        // in place of the registration. The 5 s keep a first caller that never gets there from
        // blocking the test.
        EXPECT_TRUE(inside.ok() && *inside) << "the first caller never began its lookup";
        auto second = rt::spawn(
            ex, [&] { return dev.client->request_connection(123456782); }, "other caller");
        Outcomes o;
        auto b = co_await second.join();
        if (b) o.other.emplace(std::move(*b));
        auto a = co_await first.join();
        if (a) o.hung.emplace(std::move(*a));
        co_return o;
    }());
    ASSERT_TRUE(outcomes.other && outcomes.hung);
    // The other caller reached the server: its answer is the server's, not a
    // time-out of the lookup.
    if (!*outcomes.other) {
        // A refusal is fine here, since the ID may be unknown to the server. Only a time-out would
        // mean that this caller was held up with the other.
        EXPECT_NE(outcomes.other->error().kind(), NetError::Kind::Timeout)
            << outcomes.other->error().message();
    }
    EXPECT_EQ(server->received(Exchange::Connect).size(), 1u);
    ASSERT_FALSE(*outcomes.hung);
    // The text names the lookup and differs from kSilent, so a name that doesn't resolve in time
    // can be told from a server that doesn't answer.
    EXPECT_EQ(outcomes.hung->error().message(), "Zeitüberschreitung: Namensauflösung der Rendezvous-Adresse");
    EXPECT_TRUE(server->received(Exchange::Register).empty()) << "the hung caller reached the server";
    // The lookup still runs after its caller gave up; it answers now, and
    // nothing of it is left behind.
    ASSERT_TRUE(hung->first.try_send(1));
    EXPECT_TRUE(testsupport::eventually([&] { return hung_frame->expired(); }));
}

// First the server closes the connection and a redial succeeds; then the server is gone and
// redials fail. rendezvous_connection() shows which connection the client holds at each stage.
TEST_F(RendezvousClientTest, ServerClosedConnectionIsReplacedAndAFailedRedialKeepsNothingNew) {
    net::Timings quick = timings;
    // With the server gone a dial gets no refusal and ends only by a limit, so a short one keeps
    // the failing calls at the end brief.
    quick.handshake_timeout = 600ms;
    auto dev = device(quick);
    ASSERT_TRUE(register_device(dev));
    auto first = bed.run(dev.client->rendezvous_connection());
    ASSERT_TRUE(first);
    server->close_connections();
    // Waits until the client's side has noticed the close. A registration sent earlier could still
    // pick the old connection and fail instead of dialling anew.
    ASSERT_TRUE(eventually([&] { return first->connection->close_reason().has_value(); }));
    ASSERT_TRUE(register_device(dev));
    EXPECT_EQ(server->connections_accepted(), 2u);
    auto second = bed.run(dev.client->rendezvous_connection());
    ASSERT_TRUE(second);
    EXPECT_NE(second->connection, first->connection);

    // Without a server the redial gets no answer and the closed connection
    // stays cached, so the call after dials again.
    server.reset();
    ASSERT_TRUE(eventually([&] { return second->connection->close_reason().has_value(); }));
    // The second round would succeed or fail differently if the first had stored its half-made
    // connection.
    for (int i = 0; i < 2; ++i) {
        auto r = bed.run(dev.client->rendezvous_connection());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Rendezvous-Server nicht erreichbar");
    }
}

// A server that is down (its address swallows every packet): each exchange
// ends at its own limit, long before the transport's handshake limit, and
// says in German that the server could not be reached, not that a
// connection ended; the abandoned dials leave nothing behind.
TEST_F(RendezvousClientTest, AServerThatIsDownIsUnreachableWithinTheExchangeLimit) {
    net::Timings t = timings;
    t.rendezvous_exchange = 300ms;
    // Chosen far above the exchange limit so that the two can't be confused. Three exchanges of
    // 300 ms take about 0.9 s; waiting out a single handshake would take 120 s and break the 60 s
    // bound below.
    t.handshake_timeout = 120s;
    // The socket is bound but never read. While it is open, the system takes the packets without
    // reporting the port as unreachable, so the dial meets pure silence. It must stay open until
    // the last exchange has ended.
    asio::ip::udp::socket silent(bed.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    testsupport::Device dev;
    dev.endpoint = bed.endpoint(dev.key, t);
    dev.client = std::make_shared<RendezvousClient>(RendezvousAddress(silent.local_endpoint()), dev.endpoint,
                                                    server->public_key(), t);
    const auto started = std::chrono::steady_clock::now();
    auto registered = register_device(dev);
    auto requested = bed.run(dev.client->request_connection(123456782));
    // The receiving end stays in scope although nothing arrives, so the announcement can't end
    // because its offer queue was closed.
    auto [offers, queued] = rt::channel<protocol::PeerOffer>(1);
    AnnounceAckHandler on_ack = [](const protocol::AnnounceAck&) -> asio::awaitable<void> { co_return; };
    auto announced = bed.run(dev.client->announce(announcement(123456782, dev), std::move(offers), on_ack));
    // Three exchanges within a fraction of one handshake limit, however
    // loaded the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message(), "Rendezvous-Server nicht erreichbar");
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().message(), "Rendezvous-Server nicht erreichbar");
    // announce() reports through an outcome instead of a result. Failed is the kind for an end
    // before any acknowledgement.
    ASSERT_EQ(announced.kind, AnnounceOutcome::Kind::Failed);
    EXPECT_EQ(announced.error->message(), "Rendezvous-Server nicht erreichbar");
    // An abandoned dial is torn down in the background, hence the wait. The count has to reach
    // zero without the 120 s handshake limit running out.
    EXPECT_TRUE(eventually([&] { return dev.endpoint->connection_count() == 0; }));
}

TEST_F(RendezvousClientTest, ServerWithAnotherKeyIsRefusedInTheHandshake) {
    auto dev = device();
    // The address is right but the expected key is a fresh one, so the handshake is the only thing
    // that can fail.
    dev.client = std::make_shared<RendezvousClient>(server->address(), dev.endpoint,
                                                    identity::DeviceKey::generate().public_key(), timings);
    auto r = register_device(dev);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(NetError::Kind::ConnectionLost)) << r.error().message();
    // No request was received, so nothing is sent before the server has proved its key.
    EXPECT_TRUE(server->received().empty());
}

TEST_F(RendezvousClientTest, ConnectRequestReplies) {
    auto target = device();
    // The target gets an ID but never announces itself. That is the difference between the first
    // two rows: an ID never given out is DeviceUnknown, a registered one without an announcement
    // is DeviceOffline.
    const auto offline_id = registered_id(target);
    auto dev = device();
    struct Case {
        const char* name;
        std::uint64_t target;
        std::optional<ScriptedReply> reply;  // none: the server's own answer
        const char* error;
    } cases[] = {
        {"an ID the server never gave out", 123456782, std::nullopt,
         "Rendezvous: DeviceUnknown: Gerät unbekannt"},
        {"a registered device that is not announced", offline_id, std::nullopt,
         "Rendezvous: DeviceOffline: Gerät nicht angemeldet"},
        {"a Registered instead", offline_id, ScriptedReply::reply(registered(1, std::nullopt)),
         "Rendezvous: unerwartete Antwort auf Verbindungsanfrage"},
        {"an envelope without member", offline_id, ScriptedReply::reply({}),
         "Rendezvous: unerwartete Antwort auf Verbindungsanfrage"},
        {"a reply that never comes", offline_id, ScriptedReply::silence(), kSilent},
        {"an offer is returned as it is, even without a key", offline_id, ScriptedReply::reply(offer("p")),
         nullptr},
    };
    for (auto& c : cases) {
        // Rows without a reply leave the server to answer from its own records.
        if (c.reply) server->script(Exchange::Connect, *c.reply);
        auto r = bed.run(dev.client->request_connection(c.target));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->pair_id(), "p");
            // The missing key is not reported as an error here, so whoever uses an offer can't
            // take has_peer_key() for granted.
            EXPECT_FALSE(r->has_peer_key());
        }
    }
    const auto requests = server->received(Exchange::Connect);
    // Six rows, six requests: each reached the server once, and neither the silent row nor the
    // refused ones were sent again.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[0].message.connect_request().target().value(), 123456782u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        // Every request carries a nonce of 16 bytes of its own. The inner loop compares each with
        // all before it, 15 pairs for six requests, so a nonce reused later on is found too.
        EXPECT_EQ(requests[i].message.connect_request().nonce().size(), 16u);
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(requests[i].message.connect_request().nonce(),
                      requests[j].message.connect_request().nonce());
    }
}

// An announcement running in a task of its own, with its offer queue.
struct RunningAnnounce {
    rt::TaskHandle<AnnounceOutcome> task;
    rt::Receiver<protocol::PeerOffer> offers;
    // Shared with the handler inside the task, which appends to it. The tests read it only after
    // outcome() has joined the task, so they need no lock.
    std::shared_ptr<std::vector<protocol::AnnounceAck>> acks;
};

// start_announce() returns while the announcement is still running, possibly before the server has
// seen it. A test then waits for its effects and ends it by outcome(), which needs the
// announcement to finish by itself, or by abort().
class AnnounceTest : public testsupport::RendezvousFixture {
protected:
    // The sender moves into the task and the receiver goes to the test. The queue holds 8 offers,
    // a number the test of the full queue relies on.
    RunningAnnounce start_announce(testsupport::Device& d, protocol::Announce a) {
        auto [tx, rx] = rt::channel<protocol::PeerOffer>(8);
        auto acks = std::make_shared<std::vector<protocol::AnnounceAck>>();
        auto mu = std::make_shared<std::mutex>();
        // The task's function owns all it uses, including a share of the client, so it depends on
        // no local of this method. It is mutable because it moves the announcement and the sender
        // out, which works for one call only.
        auto task = rt::spawn(
            bed.executor(),
            [client = d.client, a = std::move(a), tx = std::move(tx), acks, mu]() mutable {
                return client->announce(
                    std::move(a), std::move(tx),
                    [acks, mu](const protocol::AnnounceAck& got) -> asio::awaitable<void> {
                        // The lock is held across no co_await; waiting with it held could block
                        // the thread that has to release it.
                        std::lock_guard lock(*mu);
                        acks->push_back(got);
                        co_return;
                    });
            },
            "announce");
        return {std::move(task), std::move(rx), acks};
    }
    AnnounceOutcome outcome(RunningAnnounce& a) {
        auto r = bed.run(a.task.join());
        // A task that ended by an exception has no outcome. Rethrowing shows the test the original
        // failure instead of an empty result.
        if (!r) r.error().rethrow();
        // Moves the outcome out of the joined task, so it is called once for each announcement.
        return std::move(*r);
    }
};

// Whatever ends the announcement before a good acknowledgement gives Failed with an error, and the
// handler is not called.
TEST_F(AnnounceTest, FailuresBeforeTheAcknowledgement) {
    ReplyCase cases[] = {
        {"the server's Error", ScriptedReply::reply(with_error(5, "weg")), "Rendezvous: AuthFailed: weg"},
        {"an error inside the acknowledgement", ScriptedReply::reply(ack(5)), "Rendezvous: AuthFailed"},
        {"a Registered instead", ScriptedReply::reply(registered(1, std::nullopt)),
         "Rendezvous: unerwartete Antwort auf Anmeldung"},
        {"an envelope without member", ScriptedReply::reply({}),
         "Rendezvous: unerwartete Antwort auf Anmeldung"},
        {"a reply that never comes", ScriptedReply::silence(), kSilent},
        {"the stream finished without reply", ScriptedReply::finish_stream(), "Stream geschlossen"},
    };
    auto dev = device();
    const auto id = registered_id(dev);
    for (auto& c : cases) {
        server->script(Exchange::Announce, c.reply);
        auto running = start_announce(dev, announcement(id, dev));
        auto o = outcome(running);
        EXPECT_EQ(o.kind, AnnounceOutcome::Kind::Failed) << c.name;
        ASSERT_TRUE(o.error) << c.name;
        EXPECT_EQ(o.error->message(), c.error) << c.name;
        // This holds for the acknowledgement with an error inside as well: it counts as a refusal
        // and never reaches the handler.
        EXPECT_TRUE(running.acks->empty()) << c.name;
    }
    // An ID the server never gave to this key is refused by the server itself.
    auto stranger = device();
    auto running = start_announce(stranger, announcement(id, stranger));
    auto o = outcome(running);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->message(), "Rendezvous: AuthFailed: Device-ID nicht für diesen Schlüssel vergeben");
}

TEST_F(AnnounceTest, AcknowledgementThenOffersUntilTheServerFinishes) {
    auto dev = device();
    const auto id = registered_id(dev);
    auto running = start_announce(dev, announcement(id, dev));
    // The push is repeated until it succeeds, because start_announce() may return before the
    // server knows of the announcement.
    ASSERT_TRUE(eventually([&] { return server->push(id, offer("one")); }));
    // Between two offers: messages the announcement skips.
    server->push(id, with_error(2, "x"));
    server->push(id, connect_result());
    server->push(id, {});
    server->push(id, offer("two"));
    // Receiving "two" directly after "one" shows that the three messages between them were
    // dropped. Even an Error does not end an announcement once it is acknowledged.
    for (const char* pair : {"one", "two"}) {
        auto got = bed.run(running.offers.receive());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->pair_id(), pair);
    }
    server->finish_announce(id);
    auto o = outcome(running);
    // After the acknowledgement the end of the stream is Lost and not Failed, and the outcome
    // carries the acknowledgement along with the error.
    EXPECT_EQ(o.kind, AnnounceOutcome::Kind::Lost);
    ASSERT_TRUE(o.error && o.ack);
    EXPECT_EQ(o.error->message(), "Stream geschlossen");
    ASSERT_EQ(running.acks->size(), 1u);
    // The server saw the device at its endpoint's own port.
    EXPECT_EQ(o.ack->reflexive_addr(),
              socket_addr_text(testsupport::loopback(dev.endpoint->local_address().port())));
    // The handler and the outcome get the same acknowledgement, the handler while the announcement
    // runs and the caller at its end.
    EXPECT_EQ(running.acks->front().reflexive_addr(), o.ack->reflexive_addr());
    const auto announced = server->received(Exchange::Announce);
    ASSERT_EQ(announced.size(), 1u);
    // Compares whole serialised messages, so a field the client added, dropped or changed on the
    // way would show.
    EXPECT_EQ(announced[0].message.announce().SerializeAsString(), announcement(id, dev).SerializeAsString());
}

TEST_F(AnnounceTest, AFullOfferQueueHoldsBackTheStreamAndLosesNothing) {
    auto dev = device();
    const auto id = registered_id(dev);
    // Twenty offers meet a queue of 8, so 12 have to wait further up, in the client, the stream or
    // the server's own queue.
    auto running = start_announce(dev, announcement(id, dev));
    ASSERT_TRUE(eventually([&] { return server->push(id, offer("0")); }));
    // The server's own push queue is short: each push waits for room there.
    for (int i = 1; i < 20; ++i)
        ASSERT_TRUE(eventually([&] { return server->push(id, offer(std::to_string(i))); }));
    // Nobody reads the queue: eight offers fill it, the others wait.
    ASSERT_TRUE(eventually([&] { return running.offers.size() == 8; }));
    // That no ninth comes: no event says so, so the real connection to the
    // server is given a while to deliver one.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(running.offers.size(), 8u);
    // Each receive frees one place and lets a waiting offer move up. The numbers 0 to 19 in order
    // show that none was lost, doubled or overtaken.
    for (int i = 0; i < 20; ++i) {
        auto got = bed.run(running.offers.receive());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->pair_id(), std::to_string(i));
    }
    // A full queue only pauses the announcement. It would go on waiting for offers, so the test
    // ends it.
    EXPECT_FALSE(running.task.is_finished());
    running.task.abort();
}

TEST_F(AnnounceTest, ClosedOfferQueueStopsAtTheNextOffer) {
    auto dev = device();
    const auto id = registered_id(dev);
    auto running = start_announce(dev, announcement(id, dev));
    ASSERT_TRUE(eventually([&] { return server->push(id, offer("kept")); }));
    EXPECT_TRUE(bed.run(running.offers.receive()));
    // Closing alone doesn't wake the announcement, which is waiting for the server. It notices
    // when it tries to hand over the next offer, so the push below is needed to end it.
    running.offers.close();
    server->push(id, offer("refused"));
    auto o = outcome(running);
    // Stopped sets an end from the receiving side apart from Lost, where the stream ended.
    EXPECT_EQ(o.kind, AnnounceOutcome::Kind::Stopped);
}

TEST_F(AnnounceTest, OffersWaitForTheAcknowledgementHandler) {
    auto dev = device();
    const auto id = registered_id(dev);
    auto [tx, rx] = rt::channel<protocol::PeerOffer>(8);
    // Atomic because the handler sets the flags in the runtime while the test reads them from its
    // own thread.
    std::atomic<bool> handler_started{false};
    std::atomic<bool> handler_done{false};
    auto task = rt::spawn(
        bed.executor(),
        [&, tx = std::move(tx)]() mutable {
            return dev.client->announce(announcement(id, dev), std::move(tx),
                                        [&](const protocol::AnnounceAck&) -> asio::awaitable<void> {
                                            handler_started = true;
                                            // Holds the stream 300 ms: nothing says the client has
                                            // the early offer in hand, so the real connection is
                                            // given that long to hand it over too soon.
                                            co_await rt::sleep_for(300ms);
                                            handler_done = true;
                                        });
        },
        "announce");
    // Pushing only once the handler has begun places the offer inside its 300 ms wait, the time in
    // which it must be held back.
    ASSERT_TRUE(eventually([&] { return handler_started.load(); }));
    ASSERT_TRUE(server->push(id, offer("early")));
    auto got = bed.run(rx.receive());
    ASSERT_TRUE(got);
    // An offer queued too early would end the receive while the handler still slept, and the flag
    // would be false.
    EXPECT_TRUE(handler_done);
    task.abort();
}

TEST_F(AnnounceTest, ExchangesRunBesideAnOpenAnnouncement) {
    auto dev = device();
    const auto id = registered_id(dev);
    auto running = start_announce(dev, announcement(id, dev));
    // The server must list the device as present first; otherwise the request below would be
    // answered with DeviceOffline.
    ASSERT_TRUE(eventually([&] { return server->registry().presence_of(id).has_value(); }));
    auto caller = device();
    auto offered = bed.run(caller.client->request_connection(id));
    ASSERT_TRUE(offered) << offered.error().message();
    auto pushed = bed.run(running.offers.receive());
    ASSERT_TRUE(pushed);
    // The caller's reply and the offer pushed to the announced device name the same pair, which
    // lets the two sides match their halves.
    EXPECT_EQ(pushed->pair_id(), offered->pair_id());
    // One connection for each device: the first device's registration and its open announcement
    // share one, and the caller has its own.
    EXPECT_EQ(server->connections_accepted(), 2u);
    running.task.abort();
}

}  // namespace
}  // namespace kestavon::net

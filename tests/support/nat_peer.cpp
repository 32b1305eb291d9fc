// One device of the NAT test, started inside a host's network namespace. It
// talks to the test rendezvous server like the core service does, far enough
// to show which path two devices find: register, announce, answer offers by
// punching and waiting at the relay (controlled), or ask for a peer, race its
// addresses and fall back to the relay (controller).
//
//   kestavon_nat_peer controlled --server ADDR:PORT --server-key HEX64 --lan-addr IP
//       prints "id N" once announced, then "session PATH" for every session
//       that reaches it, and answers each session's first message.
//   kestavon_nat_peer controller --server ADDR:PORT --server-key HEX64 --target N [--race-ms N]
//       prints "connected PATH REPLY" or "failed WHY" and exits.

#include <cstdio>
#include <asio/this_coro.hpp>

#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "identity/crypto_start.h"
#include "net/base/connection_path.h"
#include "net/base/socket_addr_text.h"
#include "net/connect/punch.h"
#include "net/connect/relay_client.h"
#include "net/connect/rendezvous_client.h"
#include "net/framing/framed.h"
#include "protocol/constants.h"
#include "protocol/version.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/runtime.h"
#include "runtime/timeout.h"
#include "support/net/offer_reading.h"

namespace {

using namespace kestavon;
using udp = asio::ip::udp;
using testsupport::candidates_of;
using testsupport::key_of;
using testsupport::sleep_until_unix_ms;

std::mutex print_mu;
// Sessions, offers and the main coroutine all print through here, and the lock keeps their lines
// whole. std::endl flushes, so a test reading a pipe sees each line at once.
void say_line(const std::string& line) {
    std::lock_guard lock(print_mu);
    std::cout << line << std::endl;
}

struct Args {
    std::string mode;
    udp::endpoint server;
    identity::PublicKey server_key{};
    std::string lan_addr;
    std::uint64_t target = 0;
    std::chrono::milliseconds race{3'000};
};

// Answers the first message of the session with the same message.
asio::awaitable<void> serve_session(net::PeerConnection c) {
    // Printed before the exchange, so the line appears even when the stream or the message fails
    // afterwards.
    say_line("session " + std::string(net::to_string(net::connection_path_of(c.path))));
    auto s = co_await net::accept_bi_stream(c.connection);
    if (!s) co_return;
    auto m = co_await net::read_rendezvous_message(*s);
    if (!m) co_return;
    (void)co_await net::write_rendezvous_message(*s, *m);
    (void)s->send_half().finish();
    // Keeps hold of the connection while the echo is still on its way. The controller closes it
    // after reading the reply, which ends this wait; a peer that never closes costs ten seconds at
    // most.
    co_await rt::with_timeout(std::chrono::seconds(10), c.connection->closed());
}

// --- controlled ---

struct Controlled {
    // State shared by the accept loop and the offer tasks. They hold it by shared_ptr, as they run
    // independently of each other.
    Controlled(std::shared_ptr<net::DeviceEndpoint> e, const identity::DeviceKey& k, const net::Timings& t)
        : endpoint(std::move(e)), key(k), timings(t) {}
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    identity::DeviceKey key;
    net::Timings timings;
    std::mutex mu;
    // Guarded by mu. answer_offer raises a count and accept_sessions only asks whether it is above
    // zero; no count is lowered, so a connection arriving late for its offer is still accepted.
    std::map<identity::PublicKey, int> expected;  // peers of the offers being answered
};

asio::awaitable<void> answer_offer(std::shared_ptr<Controlled> me, protocol::PeerOffer offer) {
    const auto peer = key_of(offer);
    {
        // The peer is entered before the sleep, so that accept_sessions does not turn away a
        // connection that comes early. The lock ends with this block: a mutex must not be held
        // over a co_await, since the coroutine may resume on another thread.
        std::lock_guard lock(me->mu);
        ++me->expected[peer];
    }
    co_await sleep_until_unix_ms(offer.punch_at().unix_millis());
    const auto ex = co_await asio::this_coro::executor;
    net::punch_responder(ex, candidates_of(offer), me->timings.punch_race, me->endpoint, peer);
    if (offer.has_relay()) {
        net::RelayedConnectionHandler handler = [](net::PeerConnection c) {
            return serve_session(std::move(c));
        };
        // Waiting at the relay starts without waiting for a result of the punching, so the peer
        // can arrive either way. A direct connection comes in through accept_sessions, a relayed
        // one through this handler, and both end in serve_session.
        co_await net::relay_accept_task(me->key, offer.relay(), peer, me->timings, std::move(handler));
    }
}

asio::awaitable<void> accept_sessions(std::shared_ptr<Controlled> me) {
    // Never co_await inside an expression that also builds a lambda: g++ 12
    // destroys such temporaries twice.
    const auto ex = co_await asio::this_coro::executor;
    while (auto in = co_await net::accept_connection(me->endpoint)) {
        // A single connection that failed is skipped; the loop ends only when accept_connection
        // yields nothing at all.
        if (!*in) continue;
        bool wanted = false;
        {
            std::lock_guard lock(me->mu);
            wanted = me->expected.count((*in)->peer_key) > 0;
        }
        if (!wanted) {
            net::close_connection((*in)->connection, "unexpected peer");
            continue;
        }
        // Spawned rather than awaited: a session can last ten seconds or more, and the next
        // connection should not have to wait for it.
        auto session = rt::spawn(
            ex, [c = std::move(**in)] { return serve_session(c); }, "session");
    }
}

// Registers to get an ID, then starts accepting, then announces. Accepting comes first because
// peers can learn of this device once it is announced. The announcement is meant to last as long
// as the process, so its end counts as a failure, with exit code 1 like a refused registration.
asio::awaitable<int> run_controlled(const Args& args, std::shared_ptr<Controlled> me) {
    const auto ex = co_await asio::this_coro::executor;
    net::RendezvousClient client(args.server, me->endpoint, args.server_key, me->timings);
    auto registered =
        co_await client.register_device("controlled", protocol::OWN_OS, std::string(protocol::CORE_VERSION));
    if (!registered) {
        say_line("failed " + registered.error().message());
        co_return 1;
    }
    const std::uint64_t id = registered->device_id().value();
    auto accepting = rt::spawn(
        ex, [me] { return accept_sessions(me); }, "accept");

    protocol::Announce announce;
    *announce.mutable_protocol_version() = protocol::own_version();
    announce.mutable_device_id()->set_value(id);
    announce.set_name("controlled");
    announce.set_os(protocol::OWN_OS);
    announce.set_core_version(std::string(protocol::CORE_VERSION));
    // main binds to port 0, so the port is known only from the endpoint.
    announce.add_lan_addrs(args.lan_addr + ":" + std::to_string(me->endpoint->local_address().port()));

    // Offers travel from announce through tx to the task below, which reads rx until it yields
    // nothing.
    auto [tx, rx] = rt::channel<protocol::PeerOffer>(8);
    auto answering = rt::spawn(
        ex,
        [me, ex, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto offer = co_await rx.receive()) {
                // Each offer gets a task of its own, as answer_offer sleeps until the punch time
                // and may then wait at the relay. Handled in turn, a second offer could miss its
                // moment.
                auto task = rt::spawn(
                    ex, [me, o = std::move(*offer)] { return answer_offer(me, o); }, "offer");
            }
        },
        "offers");
    // The ID is printed on the server's acknowledgement, not right after registration, so a test
    // that reads it can start a controller against an announced device.
    net::AnnounceAckHandler on_ack = [id](const protocol::AnnounceAck&) -> asio::awaitable<void> {
        say_line("id " + std::to_string(id));
        co_return;
    };
    auto outcome = co_await client.announce(std::move(announce), std::move(tx), std::move(on_ack));
    say_line("failed " + (outcome.error ? outcome.error->message() : std::string("announcement ended")));
    co_return 1;
}

// --- controller ---

asio::awaitable<void> close_probes(std::shared_ptr<net::DeviceEndpoint> endpoint) {
    // Runs beside the controller's own race: connections coming in on its endpoint are taken and
    // closed, since the session is carried by the outgoing one.
    while (auto in = co_await net::accept_connection(endpoint)) {
        if (*in) net::close_connection((*in)->connection, "probe");
    }
}

// Returns the peer's text, or the step that failed with its message. The caller prints either as
// the reply after "connected" and exits with 0, so a test has to compare the text as well as the
// exit code.
asio::awaitable<std::string> exchange_hello(std::shared_ptr<net::QuicConnection> conn) {
    auto s = co_await net::open_bi_stream(conn);
    if (!s) co_return "open: " + s.error().message();
    protocol::RendezvousMessage hello;
    // The error message serves only as a carrier for text; serve_session sends it back unchanged.
    hello.mutable_error()->set_detail("hallo");
    if (auto w = co_await net::write_rendezvous_message(*s, hello); !w)
        co_return "write: " + w.error().message();
    auto back = co_await net::read_rendezvous_message(*s);
    if (!back) co_return "read: " + back.error().message();
    co_return back->error().detail();
}

asio::awaitable<int> run_controller(const Args& args, std::shared_ptr<net::DeviceEndpoint> endpoint,
                                    identity::DeviceKey key, net::Timings timings) {
    const auto ex = co_await asio::this_coro::executor;
    net::RendezvousClient client(args.server, endpoint, args.server_key, timings);
    auto offer = co_await client.request_connection(args.target);
    if (!offer) {
        say_line("failed " + offer.error().message());
        co_return 1;
    }
    auto probes = rt::spawn(
        ex, [endpoint] { return close_probes(endpoint); }, "probes");
    // The counterpart of the sleep in answer_offer. It goes by wall-clock time, so the two sides
    // start together only as closely as their clocks agree.
    co_await sleep_until_unix_ms(offer->punch_at().unix_millis());
    auto connection =
        co_await net::race_candidates(candidates_of(*offer), args.race, endpoint, key_of(*offer));
    // The relay is tried only after the direct race has found nothing. Its connection goes into
    // the same variable, so the exchange and the printed line are the same for both paths.
    if (!connection && offer->has_relay()) {
        auto relayed = co_await net::connect_via_relay(key, offer->relay(), key_of(*offer), timings);
        if (!relayed) {
            say_line("failed relay: " + relayed.error().message());
            co_return 1;
        }
        connection = std::move(*relayed);
    }
    if (!connection) {
        say_line("failed no path");
        co_return 1;
    }
    const std::string reply = co_await exchange_hello(connection->connection);
    say_line("connected " + std::string(net::to_string(net::connection_path_of(connection->path))) + " " +
             reply);
    // Ends the wait for closed() in the peer's serve_session before its ten seconds are up.
    net::close_connection(connection->connection, "session end");
    co_return 0;
}

int usage(const std::string& why) {
    std::cerr << why
              << "\nusage: kestavon_nat_peer controlled|controller --server ADDR:PORT --server-key HEX64 "
                 "[--lan-addr IP] [--target N] [--race-ms N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (!kestavon::identity::start_crypto()) {
        std::fputs("libsodium could not be initialised\n", stderr);
        return 1;
    }
    if (argc < 2) return usage("missing mode");
    Args args;
    args.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--server") {
            auto a = net::parse_socket_addr(value);
            if (!a) return usage("bad --server");
            args.server = *a;
        } else if (flag == "--server-key") {
            auto k = rt::array_from_hex<32>(value);
            if (!k) return usage("bad --server-key");
            args.server_key = *k;
        } else if (flag == "--lan-addr") {
            args.lan_addr = value;
        } else if (flag == "--target") {
            args.target = std::stoull(value);
        } else if (flag == "--race-ms") {
            args.race = std::chrono::milliseconds(std::stol(value));
        } else {
            return usage("unknown option " + flag);
        }
    }

    rt::Runtime runtime(rt::RuntimeOptions{2, 1});
    net::Timings timings;
    // The controlled side hands this to punch_responder, while the controller passes args.race to
    // its race directly, so --race-ms applies in both modes.
    timings.punch_race = args.race;
    // The same key goes to the endpoint and to the relay calls, so the device has one identity on
    // every path.
    const auto key = identity::DeviceKey::generate();
    // Talk with the rendezvous server and with peers shares this one socket. Punching relies on
    // that: the NAT mapping opened towards the server belongs to the same local port.
    udp::socket socket(runtime.io_context(), udp::endpoint(udp::v4(), 0));
    auto endpoint = net::make_endpoint(std::move(socket), key, timings);
    if (!endpoint) {
        std::cerr << "endpoint: " << endpoint.error().message() << "\n";
        return 1;
    }
    if (args.mode == "controlled") {
        auto me = std::make_shared<Controlled>(*endpoint, key, timings);
        // args may be captured by reference because main waits here; the tasks spawned inside hold
        // me instead.
        auto r = runtime.block_on([&args, me] { return run_controlled(args, me); });
        return r ? *r : 1;
    }
    if (args.mode == "controller") {
        auto r = runtime.block_on([&] { return run_controller(args, *endpoint, key, timings); });
        // An outcome without a value means that the coroutine ended with an exception; it becomes
        // exit code 1.
        return r ? *r : 1;
    }
    return usage("unknown mode " + args.mode);
}

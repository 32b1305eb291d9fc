/*
 * Plays a remote-controlled device that lets a controller in and then sends it control messages as
 * fast as asked. start listens, registers with the rendezvous server and announces a loopback
 * address; the scripted peer answers the controller that dials it. After wait_granted the test can
 * send single messages or start the flood, and then watch for the controller's goodbye or the end
 * of the connection. The waiting methods block the calling thread while coroutines run on
 * runtime_, and flood_ carries the stop flag, the failure flag and the message count between them.
 */
#include "flood_device.h"

#include <vector>

#include "net/base/timings.h"
#include "net/connect/rendezvous_client.h"
#include "program_instance.h"
#include "protocol/constants.h"
#include "protocol/version.h"
#include "runtime/channel.h"
#include "runtime/hex.h"
#include "runtime/timeout.h"

namespace kestavon::desktop::qt::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::PeerReply;
using testsupport::ScriptedControlledPeer;

// Offers approval as the sole login method, so the controller needs no password for this device.
protocol::ControlMessage hello_ack() {
    protocol::ControlMessage m;
    *m.mutable_hello_ack()->mutable_protocol_version() = protocol::own_version();
    m.mutable_hello_ack()->add_accepted_methods(protocol::AUTH_METHOD_APPROVAL);
    return m;
}

// Grants remote control and reports a single primary monitor of 1280 by 800.
protocol::ControlMessage granted() {
    protocol::ControlMessage m;
    auto* g = m.mutable_auth_result()->mutable_granted();
    auto* mon = g->add_monitors();
    mon->set_width(1280);
    mon->set_height(800);
    mon->set_primary(true);
    g->mutable_permissions()->set_remote_control(true);
    return m;
}

// The three messages of one round of the flood.
std::vector<protocol::ControlMessage> flood_round() {
    std::vector<protocol::ControlMessage> round(3);
    round[0].mutable_call_signal()->set_ring(true);
    auto* ice = round[1].mutable_call_signal()->mutable_ice();
    ice->set_candidate(std::string(60'000, 'c'));
    ice->set_sdp_mid("0");
    auto* s = round[2].mutable_stats();
    s->set_fps_encode(30);
    s->set_bitrate_kbps(4000);
    s->set_encoder("flood");
    return round;
}

}  // namespace

FloodDevice::FloodDevice() : runtime_(rt::RuntimeOptions{2, 1}) {}

FloodDevice::~FloodDevice() {
    // The flood is told to end first; the runtime is then stopped and joined before the members
    // its coroutines may use are destroyed.
    stop();
    runtime_.stop();
    runtime_.join();
}

// On failure returns null with the reason in *why, so why must point to a string. The steps build
// on each other: the announcement needs the ID from the registration and the port of the listening
// peer.
std::unique_ptr<FloodDevice> FloodDevice::start(const RendezvousProgram& server, std::string* why) {
    std::unique_ptr<FloodDevice> d(new FloodDevice());
    ScriptedControlledPeer::Config config;
    // Two steps, the acknowledgement of the Hello and then the grant; wait_granted waits for the
    // end of this script.
    config.script = {{true, {PeerReply::hello_ack(hello_ack())}}, {true, {PeerReply::send(granted())}}};
    auto started = ScriptedControlledPeer::start(d->runtime_.executor(), std::move(config));
    if (!started.ok()) {
        *why = "the device did not listen: " + started.error().message();
        return nullptr;
    }
    d->peer_ = *started;
    auto server_address = net::RendezvousAddress::parse(server.address());
    auto server_key = rt::array_from_hex<32>(server.key());
    if (!server_address.ok() || !server_key) {
        *why = "the server named no usable address or key";
        return nullptr;
    }
    // The client uses the peer's own endpoint, so registration and the controller's connection
    // share one endpoint.
    auto client = std::make_shared<net::RendezvousClient>(*server_address, d->peer_->endpoint(), *server_key,
                                                          net::Timings{});
    auto registered =
        d->runtime_.block_on([&]() -> asio::awaitable<rt::Result<protocol::Registered, net::NetError>> {
            co_return co_await client->register_device("Flutgerät", protocol::OWN_OS,
                                                       std::string(protocol::CORE_VERSION));
        });
    // Two results are nested here: the outer one is from block_on, the inner one from the
    // registration itself.
    if (!registered.ok() || !registered->ok()) {
        *why = "the device could not register";
        return nullptr;
    }
    d->id_ = (*registered)->device_id().value();
    protocol::Announce announce;
    *announce.mutable_protocol_version() = protocol::own_version();
    announce.mutable_device_id()->set_value(d->id_);
    announce.set_name("Flutgerät");
    announce.set_os(protocol::OWN_OS);
    announce.set_core_version(std::string(protocol::CORE_VERSION));
    announce.add_lan_addrs("127.0.0.1:" + std::to_string(d->peer_->address().port()));
    auto [offers_tx, offers_rx] = rt::channel<protocol::PeerOffer>(8);
    d->announcing_ = rt::spawn(
        d->runtime_.executor(),
        [client, announce, tx = std::move(offers_tx)]() mutable -> asio::awaitable<void> {
            net::AnnounceAckHandler on_ack = [](const protocol::AnnounceAck&) -> asio::awaitable<void> {
                co_return;
            };
            (void)co_await client->announce(std::move(announce), std::move(tx), std::move(on_ack));
        },
        "announce");
    // Offers the server passes on are taken and let go: the program dials
    // the announced address itself.
    d->draining_ = rt::spawn(
        d->runtime_.executor(),
        [rx = std::move(offers_rx)]() mutable -> asio::awaitable<void> {
            // Runs until receive yields nothing more.
            while (co_await rx.receive()) {
            }
        },
        "offers");
    return d;
}

// False if the limit passes first, for instance because no controller has connected.
bool FloodDevice::wait_granted(std::chrono::milliseconds limit) {
    auto done = runtime_.block_on([&]() -> asio::awaitable<bool> {
        auto r = co_await rt::with_timeout(limit, peer_->script_done());
        co_return r.ok() && *r;
    });
    return done.ok() && *done;
}

bool FloodDevice::send_stats() {
    auto sent = runtime_.block_on(
        [&]() -> asio::awaitable<bool> { co_return (co_await peer_->send(flood_round()[2])).ok(); });
    // True only if both the coroutine and the send within it succeeded.
    return sent.ok() && *sent;
}

// Returns at once and leaves the sending to a coroutine. A rate of zero or less means no pauses,
// so just the sends themselves set the pace.
void FloodDevice::start_flood(double messages_per_second) {
    // Local copies let the coroutine work without going through this object.
    auto peer = peer_;
    auto state = flood_;
    flooding_ = rt::spawn(
        runtime_.executor(),
        [peer, state, messages_per_second]() -> asio::awaitable<void> {
            const auto round = flood_round();
            const auto start = Clock::now();
            // The flag is looked at between rounds, so a round that has begun is still sent in
            // full unless a send fails.
            while (!state->stop) {
                for (const auto& m : round) {
                    if (!(co_await peer->send(m)).ok()) {
                        state->failed = true;
                        co_return;
                    }
                    ++state->sent;
                }
                if (messages_per_second > 0) {
                    // The due time is reckoned from the start of the flood, not from the last
                    // round, so time lost in a slow send is made up. At 300 messages per second
                    // the first round, 3 messages, is due to end 10 ms after the start, the second
                    // after 20 ms.
                    const auto due =
                        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(state->sent) / messages_per_second));
                    if (due > Clock::now()) co_await rt::sleep_for(due - Clock::now());
                }
            }
        },
        "flood");
}

void FloodDevice::stop() {
    // Only sets the flag and does not wait; messages of the current round can still go out after
    // this returns.
    flood_->stop = true;
}

// Counts single messages, not rounds: 300 messages are 100 rounds.
bool FloodDevice::wait_sent(std::uint64_t count, std::chrono::milliseconds limit) {
    auto reached = runtime_.block_on([&]() -> asio::awaitable<bool> {
        const auto until = Clock::now() + limit;
        // A failed send ends the wait early, as the count will not grow any more.
        while (flood_->sent < count && !flood_->failed && Clock::now() < until)
            co_await rt::sleep_for(std::chrono::milliseconds(20));
        // The count decides, not the reason the loop ended, so a flood that failed after reaching
        // it still gives true.
        co_return flood_->sent >= count;
    });
    return reached.ok() && *reached;
}

// Takes messages off the peer's queue and drops those that are no goodbye, so they are gone for
// later readers.
bool FloodDevice::wait_for_bye(std::chrono::milliseconds limit) {
    auto bye = runtime_.block_on([&]() -> asio::awaitable<bool> {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            // Short waits of 200 ms let the loop notice a closed connection long before a large
            // limit has passed.
            auto m = co_await peer_->next_message(std::chrono::milliseconds(200));
            if (m && m->message.has_bye()) co_return true;
            // Looked at only when no message came, so a goodbye that arrived before the close is
            // still found.
            if (!m && peer_->connection()->close_reason()) co_return false;
        }
        co_return false;
    });
    return bye.ok() && *bye;
}

bool FloodDevice::wait_closed(std::chrono::milliseconds limit) {
    auto closed = runtime_.block_on([&]() -> asio::awaitable<bool> {
        auto r = co_await rt::with_timeout(limit, peer_->connection_closed());
        // The result is an error if the limit ran out first, so ok means that the connection did
        // close.
        co_return r.ok();
    });
    return closed.ok() && *closed;
}

}  // namespace kestavon::desktop::qt::testkit

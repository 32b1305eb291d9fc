#include "service/incoming.h"

#include <memory>
#include <optional>
#include <utility>

#include "identity/device_id.h"
#include "identity/fingerprint.h"
#include "net/discovery/discovery.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/hex.h"
#include "runtime/logging.h"
#include "runtime/task.h"
#include "service/core_state.h"
#include "service/incoming_session.h"
#include "service/log_target.h"
#include "session/session_event.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::core {
namespace {

using session::SessionEvent;

struct DescribedPeer {
    protocol::DeviceInfo info;
    // The ID and name are more than a LAN announcement's claim.
    bool confirmed = true;
};

// Who the peer of a connection is, as far as this device can tell without
// asking it: its LAN announcement, else "Gerät " and its fingerprint. An
// announcement is anyone's claim; it is confirmed only by the key on record
// for its ID.
DescribedPeer describe_peer(CoreInner& core, const identity::PublicKey& key) {
    DescribedPeer out;
    if (auto lan = net::find_lan_device_by_key(core.discovery.get(), key)) {
        if (lan->id) out.info.mutable_id()->set_value(*lan->id);
        out.info.set_name(lan->name);
        out.info.set_os(lan->os);
        out.confirmed = lan->id && core.known_peers.lookup(*lan->id) == key;
    } else {
        out.info.set_name("Gerät " + identity::fingerprint_text(key));
    }
    return out;
}

std::int64_t now_unix_ms() { return static_cast<std::int64_t>(rt::unix_millis_now()); }

bool is_active(const SessionEvent& e) {
    const auto* s = std::get_if<session::event::State>(&e);
    return s && std::holds_alternative<session::state::Active>(s->state);
}

// A session that became active proved the password or was let in by the
// owner: its key is on record from now on, under the ID when something
// vouched for that (the server's offer, or the key already on record for
// the announced ID), else alone.
void remember_session_peer(CoreInner& core, const identity::PublicKey& key, std::optional<std::uint64_t> id) {
    auto kept = id && identity::check_device_id(*id) ? core.known_peers.remember(*id, key, KeySource::Session)
                                                     : core.known_peers.remember_session_key(key);
    if (!kept)
        rt::logger(kCoreLog)->warn("Schlüssel der Gegenstelle nicht gespeichert error={}",
                                   kept.error().message());
}

// A place among the unproven sessions for the peer of `connection`; one
// that makes room for it has its connection closed "busy".
std::optional<UnprovenSessions::Slot> take_unproven_place(CoreInner& core,
                                                          const net::PeerConnection& connection) {
    UnprovenSessions::Peer peer;
    peer.key = connection.peer_key;
    peer.address = connection.connection->remote_address().address();
    peer.relayed = connection.path == net::path_kind::Relay;
    peer.on_record = core.key_on_record(connection.peer_key);
    std::weak_ptr<net::QuicConnection> weak = connection.connection;
    return core.unproven->take(peer, [weak] {
        if (auto held = weak.lock()) net::close_connection(held, kCloseBusy);
    });
}

asio::awaitable<void> register_session(Core core, net::PeerConnection connection, protocol::DeviceInfo peer,
                                       PeerSource source, bool confirmed,
                                       std::optional<UnprovenSessions::Slot> slot) {
    CoreInner& inner = core.inner();
    const std::uint64_t id = inner.sessions.next_id();

    SessionSummary summary;
    summary.id = id;
    summary.role = SessionRole::Controlled;
    summary.peer_name = peer.name();
    if (peer.has_id()) summary.peer_id = peer.id().value();
    summary.peer_confirmed = confirmed;
    summary.path = session::connection_path_of(connection.path);
    summary.started_at_ms = now_unix_ms();
    // Listed from now on, as waiting until the peer proved the password or
    // the owner let it in: the owner must not read "controlled" behind the
    // open access dialog.
    summary.phase = SessionPhase::Opening;
    auto progress = std::make_shared<SessionProgress>(SessionPhase::Opening);

    auto [signal_tx, signal_rx] = rt::channel<session::CallSignal>(kCallSignalCapacity);
    session::SessionStop stop;
    co_await inner.sessions.insert(
        id, SessionEntry::for_controlled(summary, std::move(signal_tx), stop, progress));

    auto [event_tx, event_rx] = rt::channel<SessionEvent>(kSessionEventCapacity);
    {
        auto held = std::make_shared<std::optional<UnprovenSessions::Slot>>(std::move(slot));
        std::optional<std::uint64_t> vouched_id;
        if (peer.has_id() && (source == PeerSource::Offer || confirmed)) vouched_id = peer.id().value();
        // Weak: the forwarder must not keep a replaced core alive.
        std::function<void(const SessionEvent&)> seen = [held, progress,
                                                         weak = std::weak_ptr<CoreInner>(core.shared()),
                                                         key = connection.peer_key,
                                                         vouched_id](const SessionEvent& e) {
            progress->observe(e);
            // The place is given back once the session is active or has ended.
            if (is_active(e)) {
                held->reset();
                if (auto inner = weak.lock()) remember_session_peer(*inner, key, vouched_id);
            } else if (std::holds_alternative<session::event::Closed>(e)) {
                held->reset();
            }
        };
        rt::spawn(
            inner.executor,
            [id, name = summary.peer_name, peer_id = summary.peer_id, rx = std::move(event_rx),
             events = inner.events, seen = std::move(seen)]() mutable {
                return forward_events_observed(id, SessionRole::Controlled, std::move(name), peer_id, std::move(rx),
                                               std::move(events), std::move(seen));
            },
            "forward_events");
    }

    IncomingSession session{
        id, std::move(connection), std::nullopt, std::move(event_tx), std::move(signal_rx), std::move(stop)};
    if (source == PeerSource::Offer) session.vouched_peer = std::move(peer);
    co_await spawn_incoming_session(std::move(core), std::move(session));
}

}  // namespace

std::string hex6(const identity::PublicKey& key) {
    return rt::hex_lower(std::span<const std::uint8_t>(key.data(), 6));
}

asio::awaitable<void> register_incoming_session(Core core, net::PeerConnection connection,
                                                protocol::DeviceInfo peer, PeerSource source) {
    // An offer says who asked, not that the peer knows the password: its
    // session takes a place like any other.
    auto slot = take_unproven_place(core.inner(), connection);
    if (!slot) {
        net::close_connection(connection.connection, kCloseBusy);
        co_return;
    }
    // The server ties the offer's description to the peer's key.
    bool confirmed = source == PeerSource::Offer || !peer.has_id();
    if (!confirmed) confirmed = core->known_peers.lookup(peer.id().value()) == connection.peer_key;
    co_await register_session(std::move(core), std::move(connection), std::move(peer), source, confirmed,
                              std::move(slot));
}

asio::awaitable<void> handle_incoming_connection(CoreInner& core, net::PeerConnection connection) {
    auto waiters = co_await core.offer_waiters.lock();

    if (auto it = waiters->find(connection.peer_key); it != waiters->end()) {
        auto waiter = std::move(it->second);
        waiters->erase(it);
        auto handed = waiter.send(std::move(connection));
        if (!handed) net::close_connection(handed.error().connection, kCloseLate);
        co_return;
    }
    if (core.probe_keys.contains(connection.peer_key)) {
        net::close_connection(connection.connection, kCloseProbe);
        co_return;
    }
    auto slot = take_unproven_place(core, connection);
    if (!slot) {
        net::close_connection(connection.connection, kCloseBusy);
        co_return;
    }

    auto peer = describe_peer(core, connection.peer_key);
    rt::logger(kCoreLog)->info("eingehende Direktverbindung key={} peer={}", hex6(connection.peer_key),
                               peer.info.name());
    co_await register_session(Core(core.shared_from_this()), std::move(connection), std::move(peer.info),
                              PeerSource::Connection, peer.confirmed, std::move(slot));
}

asio::awaitable<void> accept_loop(Core core) {
    for (;;) {
        auto next = co_await net::accept_connection(core->endpoint);
        if (!next) co_return;
        if (!*next) continue;  // a failed handshake or no device certificate
        co_await handle_incoming_connection(core.inner(), std::move(**next));
    }
}

}  // namespace kestavon::core

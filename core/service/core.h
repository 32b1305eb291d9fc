#pragma once
// The core service's shared state and the handle to it. Everything the core
// does works on one CoreInner; a Core is a shared reference to it, copied
// into every task that needs the core. The state lives until the last Core
// is gone, also after a newer core has replaced it in the program.
//
// Guards: the asynchronous read-write locks and mutexes may be held across a
// suspension point; the plain mutexes (lockout, probe keys, the id counter,
// the unproven-session count) only for one lookup or update.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "identity/secret_bytes.h"
#include "net/base/socket_addr.h"
#include "net/connect/peer_connection.h"
#include "net/connect/rendezvous_client.h"
#include "net/discovery/discovery.h"
#include "net/quic/endpoint.h"
#include "remote/platform_backend.h"
#include "runtime/async_mutex.h"
#include "runtime/async_rw_lock.h"
#include "runtime/oneshot.h"
#include "security/lockout.h"
#include "security/proven_keys.h"
#include "service/answered_offers.h"
#include "service/core_config.h"
#include "service/core_event.h"
#include "service/key_set.h"
#include "service/known_peer_keys.h"
#include "service/session_registry.h"
#include "service/task_list.h"
#include "service/unproven_sessions.h"
#include "session/access_request.h"

namespace kestavon::core {

// The device identity; behind the state's read-write lock.
struct IdentityRecord {
    // Absent until a registration stored one; when present always valid by
    // the device-ID rules.
    std::optional<std::uint64_t> device_id;
    // Announced on the LAN, sent to the server and to peers.
    std::string device_name;
    identity::DeviceKey device_key;
};

// The snapshot the LAN announcement is built from.
struct AnnounceInfo {
    std::optional<std::uint64_t> device_id;
    std::string name;
    identity::PublicKey public_key{};
    std::int32_t os = 0;
    // The endpoint's local UDP port; 0 when it cannot be read.
    std::uint16_t port = 0;
};

// Answered offers waiting for the initiator's connection, by its key.
using OfferWaiters = std::map<identity::PublicKey, rt::OneShotSender<net::PeerConnection>>;

class CoreInner : public std::enable_shared_from_this<CoreInner> {
public:
    // Only start() makes one: it fills every field before it shares the state.
    CoreInner(CoreConfig config, asio::any_io_executor executor, IdentityRecord identity);
    CoreInner(const CoreInner&) = delete;
    CoreInner& operator=(const CoreInner&) = delete;

    // --- never changed after start ---
    const CoreConfig config;
    const asio::any_io_executor executor;
    std::shared_ptr<net::DeviceEndpoint> endpoint;
    // The core-event broadcast; receivers come only from Core::subscribe.
    CoreEventSender events{kCoreEventCapacity};
    // A receiver subscribed before start published anything, kept for the
    // first holder who asks for it (the program's event bridge), so that
    // Started and what the first tasks publish reach it.
    std::mutex first_receiver_guard;
    std::optional<CoreEventReceiver> first_receiver;
    const std::shared_ptr<security::Lockout> lockout = std::make_shared<security::Lockout>();
    // The controller keys that proved the access password here, kept across
    // starts in the key store; the lockout's lock of every peer spares them.
    const std::shared_ptr<security::ProvenPeerKeys> proven_peers =
        std::make_shared<security::ProvenPeerKeys>(config.key_store);
    std::shared_ptr<remote::PlatformBackend> backend;
    // Present exactly when config.rendezvous is.
    std::shared_ptr<net::RendezvousClient> rendezvous_client;
    // Absent when the mDNS facility could not be started.
    std::shared_ptr<net::LanDiscovery> discovery;

    // --- guarded ---
    rt::RwLocked<IdentityRecord> identity;
    rt::RwLocked<std::shared_ptr<session::AccessHandler>> access_handler{session::default_access_decider()};
    // Wiped when replaced or released.
    rt::RwLocked<std::optional<identity::SecretBytes>> access_password;
    rt::Locked<OfferWaiters> offer_waiters;
    // Peers this device is hole-punching towards as controller.
    KeySet probe_keys;
    // The registry and its id counter.
    SessionRegistry sessions;
    // The last server-reflexive address the rendezvous server reported.
    rt::RwLocked<std::optional<std::string>> reflexive_addr;

    // --- the core's own bookkeeping ---
    const std::shared_ptr<UnprovenSessions> unproven;
    // The offers being answered (Timings::offers_at_once).
    const std::shared_ptr<AnsweredOffers> answered_offers;
    // Tasks that shutdown aborts (the rendezvous loop and what it starts).
    TaskList tasks;
    // Held by a registration from its first look at the ID to the stored
    // ID, so that concurrent first registrations share one ID.
    rt::AsyncMutex registration;
    // The keys a rendezvous offer or a proved password vouched for, per
    // device ID (one key-store entry); the LAN route checks announcements
    // against them.
    KnownPeerKeys known_peers{config.key_store};

    const Timings& timings() const { return config.timings; }
};

// A shared reference to one core state. Cheap to copy; every copy keeps the
// state alive.
class Core {
public:
    explicit Core(std::shared_ptr<CoreInner> inner) : inner_(std::move(inner)) {}

    CoreInner& inner() const { return *inner_; }
    CoreInner* operator->() const { return inner_.get(); }
    const std::shared_ptr<CoreInner>& shared() const { return inner_; }

    // The device ID, none before the first registration.
    asio::awaitable<std::optional<std::uint64_t>> device_id() const;
    asio::awaitable<AnnounceInfo> announce_info() const;
    // The Ed25519 signature (pure, RFC 8032) of `message` by the device key,
    // made under the identity read lock.
    asio::awaitable<identity::Signature> sign_with_device_key(std::vector<std::uint8_t> message) const;
    // Sessions registered from now on ask `handler`; those registered before
    // keep the one they took.
    asio::awaitable<void> set_access_handler(std::shared_ptr<session::AccessHandler> handler) const;
    // A receiver of the events sent from now on; nothing earlier is replayed.
    CoreEventReceiver subscribe() const { return inner_->events.subscribe(); }
    // The first call gets a receiver of every event since the start (within
    // the broadcast's capacity); later calls are subscribe().
    CoreEventReceiver subscribe_from_start() const;

    // --- the session registry (see session_registry.h) ---
    asio::awaitable<std::vector<SessionSummary>> list_sessions() const;
    asio::awaitable<rt::Result<void, UiError>> send_session_command(std::uint64_t id,
                                                                    session::SessionCommand command) const;
    asio::awaitable<rt::Result<void, UiError>> send_call_signal(std::uint64_t id,
                                                                session::CallSignal signal) const;
    asio::awaitable<rt::Result<FrameReceiver, UiError>> take_frames(std::uint64_t id) const;
    asio::awaitable<void> disconnect_session(std::uint64_t id) const;
    asio::awaitable<std::optional<SessionSummary>> session_summary(std::uint64_t id) const;
    asio::awaitable<std::vector<protocol::MonitorInfo>> session_monitors(std::uint64_t id) const;
    asio::awaitable<std::optional<protocol::Permissions>> session_permissions(std::uint64_t id) const;

private:
    std::shared_ptr<CoreInner> inner_;
};

// Every IPv4 address before every IPv6 one; stable within each family.
using net::sort_ipv4_first;

}  // namespace kestavon::core

#pragma once
// The core service's shared state. Everything the core does works on one
// CoreInner; a Core (service/core.h) is a shared reference to it, copied into
// every task that needs the core. The state lives until the last Core is
// gone, also after a newer core has replaced it in the program.
//
// Only the core service and its own tests include this header: the program
// and the sessions reach the state through Core's operations, so that what is
// guarded stays behind the core's own locks.
//
// Guards: the asynchronous read-write locks and mutexes may be held across a
// suspension point; the plain mutexes (lockout, probe keys, the id counter,
// the unproven-session count) only for one lookup or update.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "identity/secret_bytes.h"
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
#include "service/core.h"
#include "service/core_config.h"
#include "service/core_event.h"
#include "service/key_set.h"
#include "service/known_peer_keys.h"
#include "service/rendezvous_standing.h"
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
    // How the rendezvous loop last found the server.
    RendezvousStandingRecord rendezvous_standing;

    // --- the core's own bookkeeping ---
    const std::shared_ptr<UnprovenSessions> unproven;
    // The offers being answered (Timings::offers_at_once, offers_on_record).
    const std::shared_ptr<AnsweredOffers> answered_offers;
    // Tasks that shutdown aborts (the rendezvous loop and what it starts).
    TaskList tasks;
    // Held by a registration from its first look at the ID to the stored
    // ID, so that concurrent first registrations share one ID; holds the
    // last one's failure, which the callers that waited behind it share
    // (the server was just asked). registrations_failed counts them.
    rt::Locked<std::optional<UiError>> registration;
    std::atomic<std::uint64_t> registrations_failed{0};
    // The keys a rendezvous offer or a session vouched for, per device ID
    // (one key-store entry); the LAN route checks announcements against them.
    KnownPeerKeys known_peers{config.key_store};

    const Timings& timings() const { return config.timings; }

    // Whether `key` is on record for this device: it proved the access
    // password here, or a session vouched for it (the owner let it in, or
    // this device controlled it). Such keys have places of their own in
    // everything a stranger can fill.
    bool key_on_record(const identity::PublicKey& key);
};

// Publishes Started with the ID and the fingerprint of the key, read under
// the identity's read lock so the two belong together.
asio::awaitable<void> publish_started(CoreInner& core);

}  // namespace kestavon::core

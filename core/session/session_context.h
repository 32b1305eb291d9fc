#pragma once
// What a controlled session is given when the core registers it. Everything
// is taken at that moment: a password set or removed later, or a handler
// installed later, does not reach a session already registered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "identity/public_key.h"
#include "identity/secret_bytes.h"
#include "protocol/messages.h"
#include "remote/platform_backend.h"
#include "security/lockout.h"
#include "security/proven_keys.h"
#include "session/access_request.h"
#include "session/session_stop.h"
#include "session/timings.h"

namespace kestavon::session {

struct SessionContext {
    // The core's access password as UTF-8 bytes, wiped on release; none
    // when no password is set.
    std::optional<identity::SecretBytes> access_password;
    std::shared_ptr<session::AccessHandler> access_handler;
    std::shared_ptr<const remote::PlatformBackend> backend;
    std::shared_ptr<security::Lockout> lockout;  // shared by every session of the core
    // The keys that proved the access password here before: the lock of
    // every peer spares them. None: nobody is spared.
    std::shared_ptr<security::ProvenPeerKeys> proven_keys;
    // This device's public key, as its certificate shows it to the peer:
    // the password proof is bound to both keys of the connection.
    identity::PublicKey own_key{};
    // The peer as the core knows it independently of what the peer says
    // about itself: set when the connection answers a rendezvous offer, whose
    // description the server ties to the peer's key. An access request then
    // shows this name and ID instead of the Hello's.
    std::optional<protocol::DeviceInfo> vouched_peer;
    // The key this device has on record for a device ID (from a rendezvous
    // offer or a proved password), none when it has none; unset: no record
    // at all. A Hello's device ID counts as confirmed only when its recorded
    // key is the connection's.
    std::function<std::optional<identity::PublicKey>(std::uint64_t)> recorded_key;
    // The owner's disconnect, a settings save or the shutdown: the session
    // ends at once, whatever the peer does or does not read.
    SessionStop stop;
    Timings timings;
};

}  // namespace kestavon::session

#pragma once
// The public key this device has learnt for each device ID it has dealt with,
// from a source that vouches for it: the rendezvous server's offer (the
// server binds an ID to the key that registered it) or a session whose
// access password the peer proved. An mDNS announcement vouches for nothing
// (anyone on the LAN can announce any ID with a key of its own), so the LAN
// route only dials a device whose announced key does not contradict the key
// remembered here.
//
// Kept in one key-store entry (the named secret "known_peer_keys"): a format
// byte, then per device the 8-byte big-endian ID and the 32-byte key, the
// most recently confirmed first, at most kMaxKnownPeers of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "identity/device_id.h"
#include "identity/key_store.h"
#include "identity/public_key.h"

namespace kestavon::core {

inline constexpr std::string_view kKnownPeerKeysSecret = "known_peer_keys";
inline constexpr std::size_t kMaxKnownPeers = 512;

class KnownPeerKeys {
public:
    explicit KnownPeerKeys(std::shared_ptr<identity::KeyStore> store) : store_(std::move(store)) {}

    // The key remembered for `id`; none when there is none or the store
    // cannot be read (an unreadable or malformed entry counts as empty).
    std::optional<identity::PublicKey> lookup(identity::DeviceId id);

    // Remembers `key` for `id`, replacing an earlier key of that ID; the
    // oldest entry goes when the table is full.
    identity::StoreResult<void> remember(identity::DeviceId id, const identity::PublicKey& key);

private:
    std::shared_ptr<identity::KeyStore> store_;
    std::mutex m_;  // one read-modify-write of the entry at a time
};

}  // namespace kestavon::core

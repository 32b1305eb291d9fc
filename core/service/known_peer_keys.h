#pragma once
// The public key this device has learnt for each device ID it has dealt with,
// from a source that vouches for it, in two tiers:
//   - from an offer: the rendezvous server binds an ID to the key that
//     registered it, so its offer vouches for the pair. Anyone registered can
//     make the server send one, so these come and go: the least recent goes
//     when the tier is full.
//   - from a session: a peer that proved the access password (either way),
//     one the owner let in here, or one this device controlled. These are the
//     owner's own devices and controllers, which offers never push out; they
//     make room only for one another. A key the owner let in without any ID
//     vouched for is kept with no ID.
// An mDNS announcement vouches for nothing (anyone on the LAN can announce any
// ID with a key of its own), so the LAN route only dials a device whose
// announced key does not contradict the key remembered here; and the places
// strangers can fill keep some of their own for the keys of the upper tier.
//
// Kept in one key-store entry (the named secret "known_peer_keys"), read once
// and then held in memory; written when something changes, not when the most
// recent entry is only confirmed again. Format 2: the byte 2, then per entry
// its tier byte (1 offer, 2 session), the 8-byte big-endian ID (0: none) and
// the 32-byte key, the most recently confirmed first. Format 1 (the byte 1, then ID and
// key per entry, no tiers) is read as the offer tier: nothing tells which of
// its entries a session confirmed, and a stranger's must not count as the
// owner's; the next session confirms the owner's own again. An unreadable or
// malformed entry counts as empty and is replaced on the next change.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "identity/device_id.h"
#include "identity/key_store.h"
#include "identity/public_key.h"

namespace kestavon::core {

inline constexpr std::string_view kKnownPeerKeysSecret = "known_peer_keys";
inline constexpr std::size_t kMaxKnownPeers = 512;    // from offers
inline constexpr std::size_t kMaxTrustedPeers = 256;  // from sessions

// Where a key on record came from.
enum class KeySource : std::uint8_t {
    Offer = 1,
    Session = 2,
};

class KnownPeerKeys {
public:
    explicit KnownPeerKeys(std::shared_ptr<identity::KeyStore> store) : store_(std::move(store)) {}

    // The key remembered for `id`; none when there is none or the store
    // cannot be read.
    std::optional<identity::PublicKey> lookup(identity::DeviceId id);

    // Remembers `key` for `id`, replacing an earlier key of that ID. The same
    // key again keeps the higher tier of the two; another key takes the tier
    // of `source`.
    identity::StoreResult<void> remember(identity::DeviceId id, const identity::PublicKey& key,
                                         KeySource source = KeySource::Offer);
    // A key a session vouched for with no ID vouched for with it (the owner
    // let in a peer that came straight to this device).
    identity::StoreResult<void> remember_session_key(const identity::PublicKey& key);

    // Whether `key` is in the session tier: one of the owner's own.
    bool vouched_by_session(const identity::PublicKey& key);

    struct Entry {
        KeySource source;
        identity::DeviceId id;  // 0: none
        identity::PublicKey key;
        bool operator==(const Entry&) const = default;
    };

private:
    // Reads the entry once; holds the lock of m_.
    identity::StoreResult<void> load();
    // Puts `entry` first, trims each tier to its cap and stores the table.
    identity::StoreResult<void> put_first(Entry entry);
    identity::StoreResult<void> store(const std::vector<Entry>& table);

    std::shared_ptr<identity::KeyStore> store_;
    std::mutex m_;  // over the table and one read-modify-write of the entry
    std::optional<std::vector<Entry>> table_;
};

}  // namespace kestavon::core

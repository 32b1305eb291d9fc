#pragma once
// The controller keys that have proved the access password on this device:
// the lock of every peer spares them (see Lockout::GlobalLock), so strangers
// who run up the failures in total cannot lock the owner's own controllers
// out. Only a proved password adds a key, so a stranger cannot make room
// for itself or push the owner's keys out.
//
// Kept in one key-store entry (the named secret "proven_peer_keys") across
// restarts: a format byte, then the 32-byte keys, the most recently proved
// first, at most a bounded number of them. An unreadable or malformed entry
// counts as empty and is replaced on the next proof. Read once, then held in
// memory; safe to share between sessions.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "identity/key_store.h"
#include "identity/public_key.h"

namespace kestavon::security {

inline constexpr std::string_view kProvenPeerKeysSecret = "proven_peer_keys";
inline constexpr std::size_t kMaxProvenPeers = 256;

class ProvenPeerKeys {
public:
    explicit ProvenPeerKeys(std::shared_ptr<identity::KeyStore> store, std::size_t capacity = kMaxProvenPeers)
        : store_(std::move(store)), capacity_(capacity) {}

    bool contains(const identity::PublicKey& key);

    // Puts `key` first; the least recently proved key goes when the table is
    // full. Nothing changes when the store cannot be read or written.
    identity::StoreResult<void> remember(const identity::PublicKey& key);

private:
    // Reads the entry once; holds the lock of m_.
    identity::StoreResult<void> load();

    std::shared_ptr<identity::KeyStore> store_;
    const std::size_t capacity_;
    std::mutex m_;  // over the table and one read-modify-write of the entry
    std::optional<std::vector<identity::PublicKey>> keys_;
};

}  // namespace kestavon::security

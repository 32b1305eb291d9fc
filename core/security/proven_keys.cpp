/*
 * Keeps the list of proven keys in memory and mirrors it to one key-store entry. Both public
 * methods take m_ and call load() first, which fills keys_ on first use. An unset keys_ means not
 * read yet, while an empty list means read with nothing usable found.
 */
#include "security/proven_keys.h"

#include <algorithm>

namespace kestavon::security {
namespace {

constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kKeyLen = std::tuple_size_v<identity::PublicKey>;

std::vector<identity::PublicKey> decode(std::span<const std::uint8_t> bytes, std::size_t capacity) {
    std::vector<identity::PublicKey> out;
    // The length must be 1 + n × 32: 65 bytes hold two keys, 66 reject the whole entry.
    if (bytes.empty() || bytes[0] != kFormat || (bytes.size() - 1) % kKeyLen != 0) return out;
    for (std::size_t at = 1; at < bytes.size() && out.size() < capacity; at += kKeyLen) {
        identity::PublicKey key{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kKeyLen, key.begin());
        // The first copy of a repeated key stays, which keeps its most recent position.
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
}

std::vector<std::uint8_t> encode(const std::vector<identity::PublicKey>& keys) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + keys.size() * kKeyLen);
    out.push_back(kFormat);
    for (const auto& key : keys) out.insert(out.end(), key.begin(), key.end());
    return out;
}

}  // namespace

identity::StoreResult<void> ProvenPeerKeys::load() {
    if (keys_) return {};
    if (!store_) {
        keys_.emplace();  // a core without a store remembers for this run only
        return {};
    }
    auto stored = store_->load_secret(kProvenPeerKeysSecret);
    // Not kept when the store cannot be read now: the next call tries again.
    if (!stored) return rt::err(std::move(stored).error());
    // A missing entry counts as an empty list, unlike a failed read.
    keys_ = *stored ? decode(**stored, capacity_) : std::vector<identity::PublicKey>{};
    return {};
}

bool ProvenPeerKeys::contains(const identity::PublicKey& key) {
    std::lock_guard lock(m_);
    // A failed read makes the key count as unproven.
    if (!load()) return false;
    return std::find(keys_->begin(), keys_->end(), key) != keys_->end();
}

identity::StoreResult<void> ProvenPeerKeys::remember(const identity::PublicKey& key) {
    std::lock_guard lock(m_);
    if (auto loaded = load(); !loaded) return loaded;
    // Already in front, so the order would not change and the store write is saved.
    if (!keys_->empty() && keys_->front() == key) return {};
    // Works on a copy, so a failed write leaves keys_ as it was.
    std::vector<identity::PublicKey> known = *keys_;
    std::erase(known, key);
    known.insert(known.begin(), key);
    // With 256 keys known, a new one makes 257 and the last is cut; a known key was erased above,
    // so it pushes none out.
    if (known.size() > capacity_) known.resize(capacity_);
    const auto bytes = encode(known);
    if (store_) {
        if (auto stored = store_->store_secret(kProvenPeerKeysSecret, std::span<const std::uint8_t>(bytes));
            !stored)
            return stored;
    }
    keys_ = std::move(known);
    return {};
}

}  // namespace kestavon::security

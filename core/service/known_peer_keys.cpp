#include "service/known_peer_keys.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestavon::core {
namespace {

constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kRecordLen = 8 + 32;

using Table = std::vector<std::pair<identity::DeviceId, identity::PublicKey>>;

Table decode(std::span<const std::uint8_t> bytes) {
    Table out;
    if (bytes.empty() || bytes[0] != kFormat || (bytes.size() - 1) % kRecordLen != 0) return out;
    for (std::size_t at = 1; at < bytes.size() && out.size() < kMaxKnownPeers; at += kRecordLen) {
        identity::DeviceId id = 0;
        for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[at + i];
        identity::PublicKey key{};
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8), key.size(), key.begin());
        out.emplace_back(id, key);
    }
    return out;
}

std::vector<std::uint8_t> encode(const Table& table) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + table.size() * kRecordLen);
    out.push_back(kFormat);
    for (const auto& [id, key] : table) {
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
        out.insert(out.end(), key.begin(), key.end());
    }
    return out;
}

}  // namespace

std::optional<identity::PublicKey> KnownPeerKeys::lookup(identity::DeviceId id) {
    std::lock_guard lock(m_);
    auto stored = store_->load_secret(kKnownPeerKeysSecret);
    if (!stored || !*stored) return std::nullopt;
    for (const auto& [known_id, key] : decode(**stored))
        if (known_id == id) return key;
    return std::nullopt;
}

identity::StoreResult<void> KnownPeerKeys::remember(identity::DeviceId id, const identity::PublicKey& key) {
    std::lock_guard lock(m_);
    auto stored = store_->load_secret(kKnownPeerKeysSecret);
    if (!stored) return rt::err(std::move(stored).error());
    Table table = *stored ? decode(**stored) : Table{};
    if (!table.empty() && table.front() == std::pair(id, key)) return {};
    std::erase_if(table, [id](const auto& entry) { return entry.first == id; });
    table.insert(table.begin(), {id, key});
    if (table.size() > kMaxKnownPeers) table.resize(kMaxKnownPeers);
    const auto bytes = encode(table);
    return store_->store_secret(kKnownPeerKeysSecret, std::span<const std::uint8_t>(bytes));
}

}  // namespace kestavon::core

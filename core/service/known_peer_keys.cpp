/*
 * Holds the remembered keys in memory, most recently confirmed first, and mirrors them to one
 * secret in the key store. The public methods take m_ and call load() before touching table_, so
 * the secret is decoded on first use and later lookups run on memory alone. Changes go through
 * put_first(), which edits a copy, writes it if needed and only then makes it the current table.
 * Decoded and edited tables both pass through trimmed(), so the same duplicate rule and caps apply
 * to each.
 */
#include "service/known_peer_keys.h"

#include <algorithm>
#include <utility>

namespace kestavon::core {
namespace {

using Entry = KnownPeerKeys::Entry;

constexpr std::uint8_t kFormatUntiered = 1;
constexpr std::uint8_t kFormat = 2;
constexpr std::size_t kKeyLen = std::tuple_size_v<identity::PublicKey>;
constexpr std::size_t kUntieredLen = 8 + kKeyLen;
constexpr std::size_t kRecordLen = 1 + 8 + kKeyLen;

std::size_t cap_of(KeySource source) {
    return source == KeySource::Session ? kMaxTrustedPeers : kMaxKnownPeers;
}

identity::DeviceId id_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    identity::DeviceId id = 0;
    for (std::size_t i = 0; i < 8; ++i) id = (id << 8) | bytes[at + i];
    return id;
}

identity::PublicKey key_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    identity::PublicKey key{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), kKeyLen, key.begin());
    return key;
}

// An entry with an ID never shares a slot with one without, even when their keys are equal;
// put_first() deals with that pair separately.
bool same_slot(const Entry& a, const Entry& b) {
    return a.id != 0 ? a.id == b.id : b.id == 0 && a.key == b.key;
}

// Keeps the first of entries that name the same ID (or, without one, the same
// key) and at most the cap of each tier, most recent first.
std::vector<Entry> trimmed(std::vector<Entry> table) {
    std::vector<Entry> out;
    // Indexed by the tier value, 1 or 2, so slot 0 stays unused. A higher value would index past
    // the end, which is why decode() refuses other tier bytes first.
    std::size_t counts[3] = {0, 0, 0};
    for (auto& e : table) {
        const auto tier = static_cast<std::size_t>(e.source);
        // Skips instead of stopping, because the other tier may still have room for entries
        // further down.
        if (counts[tier] >= cap_of(e.source)) continue;
        if (std::any_of(out.begin(), out.end(), [&](const Entry& o) { return same_slot(o, e); })) continue;
        ++counts[tier];
        out.push_back(e);
    }
    return out;
}

std::vector<Entry> decode(std::span<const std::uint8_t> bytes) {
    std::vector<Entry> out;
    if (bytes.empty()) return out;
    if (bytes[0] == kFormatUntiered && (bytes.size() - 1) % kUntieredLen == 0) {
        for (std::size_t at = 1; at < bytes.size(); at += kUntieredLen)
            out.push_back({KeySource::Offer, id_at(bytes, at), key_at(bytes, at + 8)});
        // An ID of 0 meant nothing then; it cannot name a device.
        std::erase_if(out, [](const Entry& e) { return e.id == 0; });
        return trimmed(std::move(out));
    }
    // Whole records only: two entries make 1 + 2 * 41 = 83 bytes, and the format byte alone is a
    // valid empty table.
    if (bytes[0] != kFormat || (bytes.size() - 1) % kRecordLen != 0) return out;
    for (std::size_t at = 1; at < bytes.size(); at += kRecordLen) {
        const std::uint8_t tier = bytes[at];
        if (tier != static_cast<std::uint8_t>(KeySource::Offer) &&
            tier != static_cast<std::uint8_t>(KeySource::Session))
            return {};
        const Entry e{static_cast<KeySource>(tier), id_at(bytes, at + 1), key_at(bytes, at + 9)};
        // Only a session keeps a key without an ID.
        if (e.id == 0 && e.source != KeySource::Session) return {};
        out.push_back(e);
    }
    return trimmed(std::move(out));
}

std::vector<std::uint8_t> encode(const std::vector<Entry>& table) {
    std::vector<std::uint8_t> out;
    out.reserve(1 + table.size() * kRecordLen);
    out.push_back(kFormat);
    for (const auto& e : table) {
        out.push_back(static_cast<std::uint8_t>(e.source));
        // High byte first, as id_at() reads it back: ID 258 ends in the bytes 1, 2.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(e.id >> shift));
        out.insert(out.end(), e.key.begin(), e.key.end());
    }
    return out;
}

}  // namespace

identity::StoreResult<void> KnownPeerKeys::load() {
    if (table_) return {};
    auto stored = store_->load_secret(kKnownPeerKeysSecret);
    // Not kept when the store cannot be read now: the next call tries again.
    if (!stored) return rt::err(std::move(stored).error());
    // A missing secret still leaves table_ engaged, only empty, so later calls do not ask the
    // store again.
    table_ = *stored ? decode(**stored) : std::vector<Entry>{};
    return {};
}

identity::StoreResult<void> KnownPeerKeys::store(const std::vector<Entry>& table) {
    const auto bytes = encode(table);
    return store_->store_secret(kKnownPeerKeysSecret, std::span<const std::uint8_t>(bytes));
}

// Needs a successful load() under the same hold of m_, since it dereferences table_. A failed
// write returns before the assignment at the end, so memory keeps the table as it was.
identity::StoreResult<void> KnownPeerKeys::put_first(Entry entry) {
    std::vector<Entry> table = *table_;
    // Confirming the most recent entry again changes nothing stored.
    const bool changed = table.empty() || table.front() != entry;
    std::erase_if(table, [&](const Entry& e) { return same_slot(e, entry); });
    // A key the session tier now keeps under its ID needs no entry without.
    if (entry.id != 0 && entry.source == KeySource::Session)
        std::erase_if(table, [&](const Entry& e) { return e.id == 0 && e.key == entry.key; });
    // At the front the new entry survives the trimming: with 512 offer entries held, a 513th
    // pushes out the last of them.
    table.insert(table.begin(), entry);
    table = trimmed(std::move(table));
    if (changed) {
        if (auto stored = store(table); !stored) return stored;
    }
    table_ = std::move(table);
    return {};
}

std::optional<identity::PublicKey> KnownPeerKeys::lookup(identity::DeviceId id) {
    std::lock_guard lock(m_);
    // Entries without an ID carry 0, so a search for 0 would return some unrelated key.
    if (id == 0 || !load()) return std::nullopt;
    for (const auto& e : *table_)
        if (e.id == id) return e.key;
    return std::nullopt;
}

identity::StoreResult<void> KnownPeerKeys::remember(identity::DeviceId id, const identity::PublicKey& key,
                                                    KeySource source) {
    std::lock_guard lock(m_);
    if (auto loaded = load(); !loaded) return loaded;
    Entry entry{source, id, key};
    for (const auto& e : *table_) {
        // An offer that repeats a pair the session tier holds must not lower it, so the entry
        // keeps Session and merely moves to the front.
        if (e.id == id && e.key == key && e.source == KeySource::Session) entry.source = KeySource::Session;
    }
    // Only a session's key stands without an ID (see remember_session_key).
    if (id == 0) return {};
    return put_first(entry);
}

identity::StoreResult<void> KnownPeerKeys::remember_session_key(const identity::PublicKey& key) {
    std::lock_guard lock(m_);
    if (auto loaded = load(); !loaded) return loaded;
    // Under an ID already: that entry is raised (or only confirmed).
    for (const auto& e : *table_) {
        // put_first() replaces the vector that e refers into; this holds because the entry is
        // passed by value and the loop is left at once.
        if (e.key == key && e.id != 0) return put_first({KeySource::Session, e.id, key});
    }
    return put_first({KeySource::Session, 0, key});
}

bool KnownPeerKeys::vouched_by_session(const identity::PublicKey& key) {
    std::lock_guard lock(m_);
    if (!load()) return false;
    return std::any_of(table_->begin(), table_->end(),
                       [&](const Entry& e) { return e.source == KeySource::Session && e.key == key; });
}

}  // namespace kestavon::core

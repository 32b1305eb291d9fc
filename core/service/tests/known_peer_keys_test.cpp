// The keys remembered per device ID, in their one key-store entry.

#include "service/known_peer_keys.h"

#include <gtest/gtest.h>

#include "identity/volatile_key_store.h"
#include "service/tests/scripted_key_store.h"

namespace kestavon::core {
namespace {

identity::PublicKey key_of(std::uint8_t b) {
    identity::PublicKey k{};
    k.fill(b);
    return k;
}

std::vector<std::uint8_t> stored_bytes(identity::KeyStore& store) {
    auto raw = store.load_secret(kKnownPeerKeysSecret);
    if (!raw || !*raw) return {};
    return std::vector<std::uint8_t>((*raw)->begin(), (*raw)->end());
}

void put_id(std::vector<std::uint8_t>& out, std::uint64_t id) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(id >> shift));
}

void put_key(std::vector<std::uint8_t>& out, std::uint8_t b) {
    out.insert(out.end(), 32, b);
}

TEST(KnownPeerKeys, RemembersTheLatestKeyPerDevice) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    KnownPeerKeys keys(store);
    EXPECT_EQ(keys.lookup(123456782), std::nullopt);
    ASSERT_TRUE(keys.remember(123456782, key_of(1)));
    ASSERT_TRUE(keys.remember(100000009, key_of(2)));
    EXPECT_EQ(keys.lookup(123456782), key_of(1));
    EXPECT_EQ(keys.lookup(100000009), key_of(2));
    ASSERT_TRUE(keys.remember(123456782, key_of(3)));
    EXPECT_EQ(keys.lookup(123456782), key_of(3));
    // Another instance over the same store (the next core start) reads the same.
    KnownPeerKeys again(store);
    EXPECT_EQ(again.lookup(123456782), key_of(3));
    EXPECT_EQ(again.lookup(100000009), key_of(2));
    // One entry of the store holds them all: a format byte and two records.
    EXPECT_EQ(stored_bytes(*store).size(), 1u + 2u * 41u);
}

TEST(KnownPeerKeys, KeepsTheMostRecentWhenFull) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    KnownPeerKeys keys(store);
    for (std::uint64_t i = 0; i < kMaxKnownPeers + 3; ++i)
        ASSERT_TRUE(keys.remember(100000000 + i, key_of(static_cast<std::uint8_t>(i))));
    EXPECT_EQ(keys.lookup(100000000), std::nullopt);
    EXPECT_EQ(keys.lookup(100000002), std::nullopt);
    EXPECT_EQ(keys.lookup(100000003), key_of(3));
    EXPECT_EQ(keys.lookup(100000000 + kMaxKnownPeers + 2),
              key_of(static_cast<std::uint8_t>(kMaxKnownPeers + 2)));
    // Confirming an old entry again keeps it from being the next to go.
    ASSERT_TRUE(keys.remember(100000003, key_of(3)));
    ASSERT_TRUE(keys.remember(999999998, key_of(9)));
    EXPECT_EQ(keys.lookup(100000003), key_of(3));
    EXPECT_EQ(keys.lookup(100000004), std::nullopt);
}

TEST(KnownPeerKeys, AMalformedEntryCountsAsEmptyAndIsReplaced) {
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {2},
        {1, 0, 0},
        std::vector<std::uint8_t>(41, 0) /* format byte 0 */,
        std::vector<std::uint8_t>(3, 2),
        [] {  // a tier that is neither
            std::vector<std::uint8_t> b{2, 3};
            put_id(b, 123456782);
            put_key(b, 1);
            return b;
        }(),
        [] {  // an offer names no device
            std::vector<std::uint8_t> b{2, 1};
            put_id(b, 0);
            put_key(b, 1);
            return b;
        }(),
        [] {  // one good record and a cut one
            std::vector<std::uint8_t> b{2, 2};
            put_id(b, 123456782);
            put_key(b, 1);
            b.push_back(1);
            return b;
        }(),
    };
    for (const auto& bytes : bad) {
        auto store = std::make_shared<identity::VolatileKeyStore>();
        ASSERT_TRUE(store->store_secret(kKnownPeerKeysSecret, std::span<const std::uint8_t>(bytes)));
        KnownPeerKeys keys(store);
        EXPECT_EQ(keys.lookup(0), std::nullopt);
        ASSERT_TRUE(keys.remember(123456782, key_of(7)));
        EXPECT_EQ(keys.lookup(123456782), key_of(7));
    }
}

TEST(KnownPeerKeys, OffersNeverPushTheOwnersDevicesOut) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    KnownPeerKeys keys(store);
    ASSERT_TRUE(keys.remember(123456782, key_of(1), KeySource::Session));
    ASSERT_TRUE(keys.remember_session_key(key_of(2)));  // let in, no ID
    // A flood of offers from strangers, more than their tier holds.
    for (std::uint64_t i = 0; i < kMaxKnownPeers + 20; ++i)
        ASSERT_TRUE(keys.remember(200000000 + i, key_of(static_cast<std::uint8_t>(100 + i % 100))));
    // An offer that names the owner's device with its key leaves it up there.
    ASSERT_TRUE(keys.remember(123456782, key_of(1)));
    const auto holds_the_owners = [](KnownPeerKeys& read) {
        EXPECT_EQ(read.lookup(123456782), key_of(1));
        EXPECT_TRUE(read.vouched_by_session(key_of(1)));
        EXPECT_TRUE(read.vouched_by_session(key_of(2)));
        EXPECT_FALSE(read.vouched_by_session(key_of(100)));
        EXPECT_EQ(read.lookup(200000000), std::nullopt);
        EXPECT_EQ(read.lookup(200000000 + kMaxKnownPeers + 19), key_of(100 + (kMaxKnownPeers + 19) % 100));
    };
    holds_the_owners(keys);
    KnownPeerKeys next_start(store);
    holds_the_owners(next_start);
    // The offer tier is full and the session tier holds two.
    EXPECT_EQ(stored_bytes(*store).size(), 1u + (kMaxKnownPeers + 2) * 41u);
    // The server binding the owner's ID to another key moves it (the device
    // was set up again); the old key no longer counts as the owner's.
    ASSERT_TRUE(keys.remember(123456782, key_of(9)));
    EXPECT_EQ(keys.lookup(123456782), key_of(9));
    EXPECT_FALSE(keys.vouched_by_session(key_of(1)));
    EXPECT_FALSE(keys.vouched_by_session(key_of(9)));
}

TEST(KnownPeerKeys, TheOwnersDevicesMakeRoomOnlyForOneAnother) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    KnownPeerKeys keys(store);
    ASSERT_TRUE(keys.remember(999999998, key_of(7)));  // from an offer
    for (std::uint64_t i = 0; i < kMaxTrustedPeers + 1; ++i) {
        identity::PublicKey k{};
        k[0] = static_cast<std::uint8_t>(i);
        k[1] = static_cast<std::uint8_t>(i >> 8);
        ASSERT_TRUE(keys.remember(100000000 + i, k, KeySource::Session));
    }
    EXPECT_EQ(keys.lookup(100000000), std::nullopt);
    EXPECT_TRUE(keys.lookup(100000001).has_value());
    EXPECT_EQ(keys.lookup(999999998), key_of(7));
    // A key let in with no ID, then confirmed under one, is kept once.
    ASSERT_TRUE(keys.remember_session_key(key_of(3)));
    ASSERT_TRUE(keys.remember(123456782, key_of(3), KeySource::Session));
    EXPECT_EQ(stored_bytes(*store).size(), 1u + (kMaxTrustedPeers + 1) * 41u);
    EXPECT_TRUE(keys.vouched_by_session(key_of(3)));
    // Letting it in again finds it under its ID.
    ASSERT_TRUE(keys.remember_session_key(key_of(3)));
    EXPECT_EQ(stored_bytes(*store).size(), 1u + (kMaxTrustedPeers + 1) * 41u);
}

TEST(KnownPeerKeys, AnUntieredEntryIsReadAsOffers) {
    std::vector<std::uint8_t> old{1};
    put_id(old, 123456782);
    put_key(old, 1);
    put_id(old, 0);  // named no device
    put_key(old, 2);
    put_id(old, 100000009);
    put_key(old, 3);
    auto store = std::make_shared<identity::VolatileKeyStore>();
    ASSERT_TRUE(store->store_secret(kKnownPeerKeysSecret, std::span<const std::uint8_t>(old)));
    KnownPeerKeys keys(store);
    EXPECT_EQ(keys.lookup(123456782), key_of(1));
    EXPECT_EQ(keys.lookup(100000009), key_of(3));
    EXPECT_EQ(keys.lookup(0), std::nullopt);
    EXPECT_FALSE(keys.vouched_by_session(key_of(1)));
    EXPECT_FALSE(keys.vouched_by_session(key_of(2)));
    // The next session raises the owner's own; the entry is rewritten tiered.
    ASSERT_TRUE(keys.remember(123456782, key_of(1), KeySource::Session));
    EXPECT_TRUE(keys.vouched_by_session(key_of(1)));
    const auto bytes = stored_bytes(*store);
    ASSERT_EQ(bytes.size(), 1u + 2u * 41u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[1], 2);   // the session entry first
    EXPECT_EQ(bytes[42], 1);  // then the offer
}

TEST(KnownPeerKeys, WritesOnlyWhatChanges) {
    auto store = std::make_shared<testing::ScriptedKeyStore>();
    KnownPeerKeys keys(store);
    ASSERT_TRUE(keys.remember(123456782, key_of(1)));
    ASSERT_TRUE(keys.remember(123456782, key_of(1)));
    ASSERT_TRUE(keys.remember_session_key(key_of(2)));
    ASSERT_TRUE(keys.remember_session_key(key_of(2)));
    EXPECT_EQ(store->secret_stores, 2);
    // Confirming an older entry moves it first: that order is kept.
    ASSERT_TRUE(keys.remember(123456782, key_of(1)));
    EXPECT_EQ(store->secret_stores, 3);
    EXPECT_EQ(stored_bytes(*store)[1], 1);
    // A store that cannot be read now is read again on the next call.
    auto unreadable = std::make_shared<testing::ScriptedKeyStore>();
    ASSERT_TRUE(
        unreadable->store_secret(kKnownPeerKeysSecret, std::span<const std::uint8_t>(stored_bytes(*store))));
    unreadable->load_secret_error = identity::KeyStoreError::unavailable("gesperrt");
    KnownPeerKeys later(unreadable);
    EXPECT_EQ(later.lookup(123456782), std::nullopt);
    EXPECT_FALSE(later.vouched_by_session(key_of(2)));
    EXPECT_FALSE(later.remember(100000009, key_of(3)));
    unreadable->load_secret_error.reset();
    EXPECT_EQ(later.lookup(123456782), key_of(1));
    EXPECT_TRUE(later.vouched_by_session(key_of(2)));
}

}  // namespace
}  // namespace kestavon::core

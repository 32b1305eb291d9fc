// The keys remembered per device ID, in their one key-store entry.

#include "service/known_peer_keys.h"

#include <gtest/gtest.h>

#include "identity/volatile_key_store.h"

namespace kestavon::core {
namespace {

identity::PublicKey key_of(std::uint8_t b) {
    identity::PublicKey k{};
    k.fill(b);
    return k;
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
    auto raw = store->load_secret(kKnownPeerKeysSecret);
    ASSERT_TRUE(raw && *raw);
    EXPECT_EQ((*raw)->size(), 1u + 2u * 40u);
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

}  // namespace
}  // namespace kestavon::core

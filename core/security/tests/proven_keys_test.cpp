// The keys that proved the password, in their one key-store entry.

#include "security/proven_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "identity/volatile_key_store.h"
#include "support/security/forwarding_key_store.h"

namespace kestavon::security {
namespace {

identity::PublicKey key_of(int n) {
    identity::PublicKey k{};
    k[0] = static_cast<std::uint8_t>(n);
    k[1] = static_cast<std::uint8_t>(n >> 8);
    k[31] = 0x5a;
    return k;
}

TEST(ProvenPeerKeys, RemembersAcrossInstancesMostRecentFirstAndBounded) {
    auto store = std::make_shared<identity::VolatileKeyStore>();
    ProvenPeerKeys keys(store, 4);
    EXPECT_FALSE(keys.contains(key_of(1)));
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(keys.remember(key_of(i)));
    ASSERT_TRUE(keys.remember(key_of(1)));  // proved again: the newest now
    ASSERT_TRUE(keys.remember(key_of(5)));  // full: the least recent (2) goes
    EXPECT_TRUE(keys.contains(key_of(1)));
    EXPECT_FALSE(keys.contains(key_of(2)));

    // The next core start reads the same; the entry is a format byte and the
    // keys, newest first, none twice.
    ProvenPeerKeys again(store, 4);
    for (int i : {1, 3, 4, 5}) EXPECT_TRUE(again.contains(key_of(i))) << i;
    EXPECT_FALSE(again.contains(key_of(2)));
    auto raw = store->load_secret(kProvenPeerKeysSecret);
    ASSERT_TRUE(raw && *raw);
    ASSERT_EQ((*raw)->size(), 1u + 4u * 32u);
    EXPECT_EQ((*raw)->data()[0], 1);
    EXPECT_EQ((*raw)->data()[1], 5);
    EXPECT_EQ((*raw)->data()[1 + 32], 1);

    // A smaller bound on a later start keeps the newest.
    ProvenPeerKeys smaller(store, 2);
    EXPECT_TRUE(smaller.contains(key_of(1)));
    EXPECT_FALSE(smaller.contains(key_of(3)));
}

TEST(ProvenPeerKeys, AMalformedEntryCountsAsEmptyAndIsReplaced) {
    // Format byte, the same key twice, then key 9: laid out in one block
    // of its final size, then copied.
    const identity::PublicKey nine = key_of(9);
    std::array<std::uint8_t, 1 + 3 * 32> layout{};
    layout[0] = 1;
    std::fill(layout.begin() + 1, layout.begin() + 1 + 64, std::uint8_t{0x5a});
    std::copy(nine.begin(), nine.end(), layout.begin() + 1 + 64);
    const std::vector<std::uint8_t> two_of_one(layout.begin(), layout.end());
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {2},
        {1, 0, 0},
        std::vector<std::uint8_t>(33, 0) /* format byte 0 */,
    };
    for (const auto& bytes : bad) {
        auto store = std::make_shared<identity::VolatileKeyStore>();
        ASSERT_TRUE(store->store_secret(kProvenPeerKeysSecret, std::span<const std::uint8_t>(bytes)));
        ProvenPeerKeys keys(store);
        identity::PublicKey zero{};
        EXPECT_FALSE(keys.contains(zero));
        ASSERT_TRUE(keys.remember(key_of(7)));
        EXPECT_TRUE(ProvenPeerKeys(store).contains(key_of(7)));
    }
    // The same key twice in a crafted entry takes one place.
    auto store = std::make_shared<identity::VolatileKeyStore>();
    ASSERT_TRUE(store->store_secret(kProvenPeerKeysSecret, std::span<const std::uint8_t>(two_of_one)));
    ProvenPeerKeys keys(store, 3);
    ASSERT_TRUE(keys.remember(key_of(8)));
    identity::PublicKey all_5a;
    all_5a.fill(0x5a);
    for (const auto& k : {key_of(8), all_5a, nine}) EXPECT_TRUE(ProvenPeerKeys(store).contains(k));
}

// A store that cannot be read or written for a while.
class FlakyStore final : public testsupport::ForwardingKeyStore {
public:
    bool broken = false;
    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret(std::string_view name) override {
        if (broken) return rt::err(identity::KeyStoreError::access("kaputt"));
        return ForwardingKeyStore::load_secret(name);
    }
    identity::StoreResult<void> store_secret(std::string_view name,
                                             std::optional<std::span<const std::uint8_t>> value) override {
        if (broken) return rt::err(identity::KeyStoreError::access("kaputt"));
        return ForwardingKeyStore::store_secret(name, value);
    }
};

TEST(ProvenPeerKeys, AStoreThatFailsSparesNobodyAndLosesNothing) {
    auto store = std::make_shared<FlakyStore>();
    {
        ProvenPeerKeys keys(store);
        ASSERT_TRUE(keys.remember(key_of(1)));
    }
    store->broken = true;
    ProvenPeerKeys keys(store);
    EXPECT_FALSE(keys.contains(key_of(1))) << "unreadable: nobody is spared";
    EXPECT_FALSE(keys.remember(key_of(2)));
    store->broken = false;
    EXPECT_TRUE(keys.contains(key_of(1))) << "read again once the store answers";
    EXPECT_FALSE(keys.contains(key_of(2)));

    store->broken = true;
    EXPECT_FALSE(keys.remember(key_of(3))) << "a failed write changes nothing";
    EXPECT_FALSE(keys.contains(key_of(3)));
}

}  // namespace
}  // namespace kestavon::security

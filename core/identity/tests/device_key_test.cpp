/*
 * Covers the device key from its seed to its stored form: deriving the public key, signing and
 * verifying, the fingerprint shown for a key, and loading or creating the key through a key store.
 * Fixed vectors pin the cryptographic results, while generated keys are used where only the
 * relation between key, message and signature matters. The load_or_create_device_key tests run
 * against the memory store, and against file stores with unusable folders to provoke errors.
 */
#include "identity/device_key.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/device_identity.h"
#include "identity/fingerprint.h"
#include "identity/os_key_store.h"
#include "identity/volatile_key_store.h"
#include "runtime/hex.h"
#include "support/general/temp_dir.h"

namespace kestavon::identity {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(const char* hex) {
    return rt::array_from_hex<N>(hex).value();
}

// RFC 8032, section 7.1, test 1 (the empty message).
const auto kSeed = from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const auto kPublic = from_hex<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const auto kSignature = from_hex<64>(
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0"
    "595bbe"
    "24655141438e7a100b");

TEST(DeviceKey, MatchesTheRfcVector) {
    const DeviceKey key = DeviceKey::from_seed(kSeed);
    EXPECT_EQ(key.public_key(), kPublic);
    EXPECT_TRUE(std::equal(key.seed().begin(), key.seed().end(), kSeed.begin()));
    // Ed25519 signatures are deterministic, so the same seed and message must give exactly these
    // 64 bytes and a plain comparison is enough.
    EXPECT_EQ(key.sign({}), kSignature);
}

TEST(DeviceKey, SignaturesVerifyOnlyForTheirKeyAndMessage) {
    const DeviceKey key = DeviceKey::generate();
    const std::vector<std::uint8_t> message = {'c', 'l', 'a', 'i', 'm'};
    const Signature sig = key.sign(message);
    auto flipped = sig;
    // Changing a single bit must already break the signature; the copy keeps sig intact for the
    // checks that follow.
    flipped[10] ^= 1;
    const std::vector<std::uint8_t> other_message = {'c', 'l', 'a', 'i', 'n'};

    EXPECT_TRUE(verify_signature(key.public_key(), message, sig));
    EXPECT_FALSE(verify_signature(key.public_key(), other_message, sig));
    EXPECT_FALSE(verify_signature(key.public_key(), message, flipped));
    EXPECT_FALSE(verify_signature(DeviceKey::generate().public_key(), message, sig));
    // One byte short of the 64 a signature has. The length must lead to a plain false, since
    // verify_signature accepts a span of any size.
    EXPECT_FALSE(verify_signature(key.public_key(), message, std::span(sig).first(63)));
    EXPECT_NE(DeviceKey::generate().public_key(), key.public_key());
}

TEST(Fingerprint, OfKnownKeys) {
    // The text carries 20 bytes, which are 160 bits. At five bits per character that makes 32
    // characters, written as eight groups of four.
    EXPECT_EQ(fingerprint_text(PublicKey{}), "mzuh-vlpy-mk6x-o3ep-ygfy-5h4o-eaej-ofef");
    EXPECT_EQ(fingerprint_text(kPublic), "eh7d-dx5b-ksrg-cytl-7bka-i36s-e4nx-x3kl");
    // The digest is the first 20 bytes of SHA-256 over the key.
    std::array<std::uint8_t, 32> sha;
    crypto_hash_sha256(sha.data(), kPublic.data(), kPublic.size());
    const Fingerprint fp = fingerprint_digest(kPublic);
    // The comparison runs over the length of fp, so only the leading bytes of the 32-byte hash are
    // looked at.
    EXPECT_TRUE(std::equal(fp.begin(), fp.end(), sha.begin()));
}

TEST(LoadOrCreateDeviceKey, CreatesOnceThenLoadsTheSameKey) {
    VolatileKeyStore store;
    auto first = load_or_create_device_key(store);
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto stored = store.load_secret_key();
    // Two levels are checked: ok() says that reading worked, has_value() that an entry exists.
    ASSERT_TRUE(stored.ok() && stored->has_value());
    // What is stored is the 32-byte seed, not libsodium's 64-byte secret key, which holds the seed
    // followed by the public key.
    EXPECT_EQ((*stored)->size(), 32u);
    auto second = load_or_create_device_key(store);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->public_key(), first->public_key());
}

TEST(LoadOrCreateDeviceKey, LoadsAStoredSeed) {
    VolatileKeyStore store;
    ASSERT_TRUE(store.store_secret_key(kSeed).ok());
    auto key = load_or_create_device_key(store);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->public_key(), kPublic);
}

TEST(LoadOrCreateDeviceKey, RefusesASeedOfTheWrongLengthAndKeepsIt) {
    // Length 0 matters most: an entry that exists but is empty must be refused, not taken for a
    // missing one and replaced by a new key. 31 and 33 are the direct neighbours of the right
    // length.
    for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
        VolatileKeyStore store;
        const std::vector<std::uint8_t> seed(len, 0x5A);
        ASSERT_TRUE(store.store_secret_key(seed).ok());
        auto key = load_or_create_device_key(store);
        ASSERT_FALSE(key.ok()) << len;
        EXPECT_EQ(key.error().kind(), IdentityError::Kind::Key);
        EXPECT_EQ(key.error().message(),
                  "ungültiger Schlüssel: erwartet 32 Byte, erhalten " + std::to_string(len));
        // Overwriting the entry would silently give the device a new public key, and with it a new
        // identity, so a failed load must leave the store as it was.
        auto still = store.load_secret_key();
        ASSERT_TRUE(still.ok() && still->has_value());
        EXPECT_EQ((*still)->size(), len) << "the stored entry stays unchanged";
    }
}

TEST(LoadOrCreateDeviceKey, StoreErrorsBecomeIdentityErrors) {
    testsupport::TempDir tmp;
    // A store whose folder is a regular file: reading fails.
    std::FILE* f = std::fopen((tmp / "identity").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The file takes the place of the store's folder. The read error must be passed on; treating
    // it as "no seed yet" would lead to a fresh key.
    OsKeyStore unreadable(tmp / "identity");
    auto key = load_or_create_device_key(unreadable);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().kind(), IdentityError::Kind::Access);
    EXPECT_EQ(key.error().message().rfind("Schlüsselspeicher-Zugriff fehlgeschlagen: ", 0), 0u)
        << key.error().message();

    // A store whose folder is missing: there is no seed, and storing the new one fails.
    OsKeyStore missing(tmp / "nowhere");
    // Here loading succeeds with no value, so a key is generated and the failure comes from
    // storing it. The caller must get the error and not a key that would be gone after a restart.
    auto created = load_or_create_device_key(missing);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().kind(), IdentityError::Kind::Access);
}

}  // namespace
}  // namespace kestavon::identity

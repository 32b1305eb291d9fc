/*
 * Creates Ed25519 keys from a seed, signs with them and verifies signatures through libsodium. A
 * random key takes the same path as a stored one, through from_seed, so storing the seed is enough
 * to rebuild the whole pair.
 */
#include "identity/device_key.h"

#include <sodium.h>


namespace kestavon::identity {

DeviceKey DeviceKey::generate() {
    std::array<std::uint8_t, kSeedLen> seed;
    randombytes_buf(seed.data(), seed.size());
    DeviceKey key = from_seed(seed);
    // The key holds its own copy by now; sodium_memzero is not optimized away as a plain memset
    // could be.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

DeviceKey DeviceKey::from_seed(std::span<const std::uint8_t, kSeedLen> seed) {
    DeviceKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    crypto_sign_ed25519_seed_keypair(key.public_key_.data(), key.secret_.data(), key.seed_.data());
    return key;
}

// Declaring the copies suppresses implicit moves, so a moved key is copied and each object wipes
// its own bytes.
DeviceKey::DeviceKey(const DeviceKey& other) = default;
DeviceKey& DeviceKey::operator=(const DeviceKey& other) = default;

DeviceKey::~DeviceKey() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
    Signature sig;
    crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
    // libsodium reads 64 bytes from the bare pointer, so a shorter span must be refused first.
    if (signature.size() != crypto_sign_ed25519_BYTES) return false;
    return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                               key.data()) == 0;
}

}  // namespace kestavon::identity

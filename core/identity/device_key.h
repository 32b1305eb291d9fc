#pragma once
// The installation's Ed25519 key pair, made from a 32-byte seed. Every copy of
// the seed is overwritten with zeros when it is released.

#include <array>
#include <cstdint>
#include <span>

#include "identity/public_key.h"

namespace kestavon::identity {

using Signature = std::array<std::uint8_t, 64>;

class DeviceKey {
public:
    static constexpr std::size_t kSeedLen = 32;

    // A new key from the operating system's secure random generator.
    static DeviceKey generate();
    static DeviceKey from_seed(std::span<const std::uint8_t, kSeedLen> seed);

    DeviceKey(const DeviceKey& other);
    DeviceKey& operator=(const DeviceKey& other);
    ~DeviceKey();

    std::span<const std::uint8_t, kSeedLen> seed() const { return seed_; }
    const PublicKey& public_key() const { return public_key_; }
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    DeviceKey() = default;
    std::array<std::uint8_t, kSeedLen> seed_{};
    std::array<std::uint8_t, 64> secret_{};  // libsodium's seed ‖ public key form
    PublicKey public_key_{};
};

// Checks an Ed25519 signature by `key` over `message`.
bool verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

}  // namespace kestavon::identity

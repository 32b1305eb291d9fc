/*
 * Gives the caller the device key from the store, generating and storing one when the store holds
 * none.
 */
#include "identity/device_identity.h"

#include <fmt/format.h>

namespace kestavon::identity {

rt::Result<DeviceKey, IdentityError> load_or_create_device_key(KeyStore& store) {
    auto loaded = store.load_secret_key();
    if (!loaded) return rt::err(IdentityError::from_store(loaded.error()));

    if (!*loaded) {
        DeviceKey key = DeviceKey::generate();
        // Storing comes before returning: if it fails, the caller gets the error and not a key
        // that the next start could not load.
        if (auto stored = store.store_secret_key(key.seed()); !stored) {
            return rt::err(IdentityError::from_store(stored.error()));
        }
        return key;
    }

    const SecretBytes& seed = **loaded;
    if (seed.size() != DeviceKey::kSeedLen) {
        return rt::err(IdentityError::key(KeyError::invalid(
            fmt::format("erwartet {} Byte, erhalten {}", DeviceKey::kSeedLen, seed.size()))));
    }
    // The fixed-size span requires exactly kSeedLen bytes, which the size check above ensures.
    return DeviceKey::from_seed(
        std::span<const std::uint8_t, DeviceKey::kSeedLen>(seed.data(), DeviceKey::kSeedLen));
}

}  // namespace kestavon::identity

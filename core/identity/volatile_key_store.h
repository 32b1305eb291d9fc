#pragma once
// The key store in memory only, for when no file store can be set up: the
// device then gets a new key at every program start. Never fails.

#include <map>
#include <mutex>

#include "identity/key_store.h"

namespace kestavon::identity {

class VolatileKeyStore final : public KeyStore {
public:
    VolatileKeyStore() = default;

    StoreResult<std::optional<SecretBytes>> load_secret_key() override;
    StoreResult<void> store_secret_key(std::span<const std::uint8_t> seed) override;
    StoreResult<std::optional<std::uint64_t>> load_device_id() override;
    StoreResult<void> store_device_id(std::uint64_t id) override;
    StoreResult<void> delete_device_id() override;
    StoreResult<std::optional<std::string>> load_device_name() override;
    StoreResult<void> store_device_name(std::string_view name) override;
    StoreResult<std::optional<SecretBytes>> load_secret(std::string_view name) override;
    StoreResult<void> store_secret(std::string_view name,
                                   std::optional<std::span<const std::uint8_t>> value) override;

private:
    // Secret values are always replaced by a fresh buffer, never overwritten in
    // place, so the old buffer is released, and thereby wiped, as a whole.
    std::mutex mutex_;
    std::optional<SecretBytes> secret_key_;
    std::optional<std::uint64_t> device_id_;
    std::optional<std::string> device_name_;
    std::map<std::string, SecretBytes, std::less<>> secrets_;
};

}  // namespace kestavon::identity

/*
 * Holds the key, device ID, device name and named secrets in members that share one mutex. Loads
 * build their result while the lock is still held, so a store running at the same time cannot
 * change it halfway. A value that was never stored is a success with an empty optional.
 */
#include "identity/volatile_key_store.h"

namespace kestavon::identity {

StoreResult<std::optional<SecretBytes>> VolatileKeyStore::load_secret_key() {
    std::lock_guard lock(mutex_);
    return secret_key_;
}

StoreResult<void> VolatileKeyStore::store_secret_key(std::span<const std::uint8_t> seed) {
    // Copied before the lock is taken, so other callers wait only for the move.
    SecretBytes copy = secret_copy(seed);
    std::lock_guard lock(mutex_);
    secret_key_ = std::move(copy);
    return {};
}

StoreResult<std::optional<std::uint64_t>> VolatileKeyStore::load_device_id() {
    std::lock_guard lock(mutex_);
    return device_id_;
}

StoreResult<void> VolatileKeyStore::store_device_id(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    device_id_ = id;
    return {};
}

StoreResult<void> VolatileKeyStore::delete_device_id() {
    std::lock_guard lock(mutex_);
    device_id_.reset();
    return {};
}

StoreResult<std::optional<std::string>> VolatileKeyStore::load_device_name() {
    std::lock_guard lock(mutex_);
    return device_name_;
}

StoreResult<void> VolatileKeyStore::store_device_name(std::string_view name) {
    std::string copy(name);
    std::lock_guard lock(mutex_);
    device_name_ = std::move(copy);
    return {};
}

StoreResult<std::optional<SecretBytes>> VolatileKeyStore::load_secret(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>(it->second);
}

StoreResult<void> VolatileKeyStore::store_secret(std::string_view name,
                                                 std::optional<std::span<const std::uint8_t>> value) {
    std::optional<SecretBytes> copy;
    // An absent value asks for deletion, while an empty span still stores an entry, because `copy`
    // is then engaged.
    if (value) copy = secret_copy(*value);
    std::lock_guard lock(mutex_);
    if (copy) {
        secrets_.insert_or_assign(std::string(name), std::move(*copy));
    } else if (auto it = secrets_.find(name); it != secrets_.end()) {
        // Deleting a name that is not there changes nothing and succeeds as well.
        secrets_.erase(it);
    }
    return {};
}

}  // namespace kestavon::identity

#pragma once
// The identity store: what makes an installation the same device across
// restarts. One instance is shared by the core service, the command bodies
// and the account client; every operation may be called from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/key_store_error.h"
#include "identity/secret_bytes.h"
#include "runtime/result.h"

namespace kestavon::identity {

// Entry names; the file store keeps each in "<entry>.bin".
inline constexpr std::string_view kDeviceSecretKeyEntry = "device_secret_key";
inline constexpr std::string_view kDeviceIdEntry = "device_id";
inline constexpr std::string_view kDeviceNameEntry = "device_name";
inline constexpr std::string_view kSecretEntryPrefix = "secret_";

// Named secrets in use.
inline constexpr std::string_view kAccessPasswordSecret = "access_password";
inline constexpr std::string_view kAccountTokenSecret = "account_token";

template <class T>
using StoreResult = rt::Result<T, KeyStoreError>;

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The seed of the device key, stored and returned unchanged whatever its
    // length. The returned buffer wipes itself when released.
    virtual StoreResult<std::optional<SecretBytes>> load_secret_key() = 0;
    virtual StoreResult<void> store_secret_key(std::span<const std::uint8_t> seed) = 0;

    // The ID the rendezvous server assigned. A stored value of the wrong size
    // loads as none.
    virtual StoreResult<std::optional<std::uint64_t>> load_device_id() = 0;
    virtual StoreResult<void> store_device_id(std::uint64_t id) = 0;
    // An absent entry counts as deleted.
    virtual StoreResult<void> delete_device_id() = 0;

    // Text that is not valid UTF-8 loads as none.
    virtual StoreResult<std::optional<std::string>> load_device_name() = 0;
    virtual StoreResult<void> store_device_name(std::string_view name) = 0;

    // A named secret such as "access_password". Storing no value deletes it;
    // deleting one that does not exist succeeds.
    virtual StoreResult<std::optional<SecretBytes>> load_secret(std::string_view name) = 0;
    virtual StoreResult<void> store_secret(std::string_view name,
                                           std::optional<std::span<const std::uint8_t>> value) = 0;

protected:
    KeyStore() = default;
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;
};

}  // namespace kestavon::identity

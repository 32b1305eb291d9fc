/*
 * Puts a gate in front of a volatile key store: where an operation has an error slot and the slot
 * holds a value, the call returns that error and the wrapped store is not touched; otherwise the
 * call is forwarded. Tests can fill the slots before a core starts and read the counters
 * afterwards. Data can be planted through the same methods, and such calls count as well where a
 * counter exists.
 */
#pragma once
// A key store in memory whose operations can be made to fail one by one, for
// the start of a core.

#include <optional>

#include "identity/volatile_key_store.h"

namespace kestavon::core::testing {

class ScriptedKeyStore final : public identity::KeyStore {
public:
    // A set error is not used up by a call: it fails every matching call until the test resets it.
    std::optional<identity::KeyStoreError> load_key_error, store_key_error, load_id_error, load_name_error,
        store_name_error, load_secret_error, store_id_error, delete_id_error;
    // Raised after the error check and before the inner store answers, so a call refused by its
    // slot does not count.
    int name_stores = 0;
    int id_stores = 0;
    int secret_stores = 0;

    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret_key() override {
        if (load_key_error) return rt::err(*load_key_error);
        return inner_.load_secret_key();
    }
    identity::StoreResult<void> store_secret_key(std::span<const std::uint8_t> seed) override {
        if (store_key_error) return rt::err(*store_key_error);
        return inner_.store_secret_key(seed);
    }
    identity::StoreResult<std::optional<std::uint64_t>> load_device_id() override {
        if (load_id_error) return rt::err(*load_id_error);
        return inner_.load_device_id();
    }
    identity::StoreResult<void> store_device_id(std::uint64_t id) override {
        if (store_id_error) return rt::err(*store_id_error);
        ++id_stores;
        return inner_.store_device_id(id);
    }
    identity::StoreResult<void> delete_device_id() override {
        if (delete_id_error) return rt::err(*delete_id_error);
        return inner_.delete_device_id();
    }
    identity::StoreResult<std::optional<std::string>> load_device_name() override {
        if (load_name_error) return rt::err(*load_name_error);
        return inner_.load_device_name();
    }
    identity::StoreResult<void> store_device_name(std::string_view name) override {
        if (store_name_error) return rt::err(*store_name_error);
        ++name_stores;
        return inner_.store_device_name(name);
    }
    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret(std::string_view name) override {
        if (load_secret_error) return rt::err(*load_secret_error);
        return inner_.load_secret(name);
    }
    identity::StoreResult<void> store_secret(std::string_view name,
                                             std::optional<std::span<const std::uint8_t>> value) override {
        // No error slot covers this operation, so each call is counted and forwarded.
        ++secret_stores;
        return inner_.store_secret(name, value);
    }

private:
    identity::VolatileKeyStore inner_;
};

}  // namespace kestavon::core::testing

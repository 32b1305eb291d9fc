/*
 * Passes each key store operation to one in-memory store and returns that store's result
 * unchanged, errors and empty optionals included. A subclass replaces just the operation under
 * test, while the rest keep working on the same shared state.
 */
#pragma once
// A key store for tests that make one operation misbehave: every call goes to
// an in-memory store unless a subclass overrides it.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "identity/key_store.h"
#include "identity/volatile_key_store.h"

namespace kestavon::testsupport {

class ForwardingKeyStore : public identity::KeyStore {
public:
    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret_key() override {
        return inner_.load_secret_key();
    }
    identity::StoreResult<void> store_secret_key(std::span<const std::uint8_t> seed) override {
        return inner_.store_secret_key(seed);
    }
    identity::StoreResult<std::optional<std::uint64_t>> load_device_id() override {
        return inner_.load_device_id();
    }
    identity::StoreResult<void> store_device_id(std::uint64_t id) override {
        return inner_.store_device_id(id);
    }
    identity::StoreResult<void> delete_device_id() override { return inner_.delete_device_id(); }
    identity::StoreResult<std::optional<std::string>> load_device_name() override {
        return inner_.load_device_name();
    }
    identity::StoreResult<void> store_device_name(std::string_view name) override {
        return inner_.store_device_name(name);
    }
    identity::StoreResult<std::optional<identity::SecretBytes>> load_secret(std::string_view name) override {
        return inner_.load_secret(name);
    }
    // An empty optional is passed on as it is, and the inner store decides what it means.
    identity::StoreResult<void> store_secret(std::string_view name,
                                             std::optional<std::span<const std::uint8_t>> value) override {
        return inner_.store_secret(name, value);
    }

protected:
    // Calls made through here bypass the subclass's overrides, so a test can place or inspect a
    // value even while the overridden operation fails.
    identity::VolatileKeyStore& inner() { return inner_; }

private:
    // Held by value: each instance has its own store, which ends with it.
    identity::VolatileKeyStore inner_;
};

}  // namespace kestavon::testsupport

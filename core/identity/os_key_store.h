#pragma once
// The file store: one owner-only file per entry in the folder "identity" of
// the data directory (see protected_file.h for what protects the files). It
// keeps no cache and no lock: every operation goes to its file.

#include <filesystem>

#include "identity/key_store.h"

namespace kestavon::identity {

class OsKeyStore final : public KeyStore {
public:
    // Reads and writes nothing; the folder is checked at every operation.
    explicit OsKeyStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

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
    std::filesystem::path dir_;
};

}  // namespace kestavon::identity

/*
 * Maps each identity entry to one protected file and converts between its bytes and the caller's
 * type. Reads go through read_protected and writes and deletions through write_protected, which
 * check the folder anew at each call. Errors pass through unchanged, while content of the wrong
 * form for an ID or a name loads as none.
 */
#include "identity/os_key_store.h"

#include "identity/protected_file.h"
#include "identity/utf8.h"

namespace kestavon::identity {
namespace {

// The prefix keeps named secrets apart from the fixed entries: a secret named "device_id" becomes
// "secret_device_id".
std::string secret_entry(std::string_view name) {
    std::string entry(kSecretEntryPrefix);
    entry += name;
    return entry;
}

}  // namespace

// The length is not judged here; load_or_create_device_key does that.
StoreResult<std::optional<SecretBytes>> OsKeyStore::load_secret_key() {
    return read_protected(dir_, kDeviceSecretKeyEntry);
}

StoreResult<void> OsKeyStore::store_secret_key(std::span<const std::uint8_t> seed) {
    return write_protected(dir_, kDeviceSecretKeyEntry, seed);
}

StoreResult<std::optional<std::uint64_t>> OsKeyStore::load_device_id() {
    auto bytes = read_protected(dir_, kDeviceIdEntry);
    if (!bytes) return rt::err(std::move(bytes).error());
    if (!*bytes || (*bytes)->size() != 8) return std::optional<std::uint64_t>{};
    std::uint64_t id = 0;
    // Starts at the last byte because the file is little-endian, whatever the machine's byte
    // order. The number's range and check digit are not tested here.
    for (int i = 7; i >= 0; --i) id = (id << 8) | (**bytes)[static_cast<std::size_t>(i)];
    return std::optional<std::uint64_t>(id);
}

StoreResult<void> OsKeyStore::store_device_id(std::uint64_t id) {
    std::uint8_t bytes[8];
    // Lowest byte first: 123456782 is 0x075BCD0E and is stored as 0E CD 5B 07 00 00 00 00.
    // load_device_id must mirror this order.
    for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(id >> (8 * i));
    return write_protected(dir_, kDeviceIdEntry, std::span<const std::uint8_t>(bytes));
}

StoreResult<void> OsKeyStore::delete_device_id() {
    // std::nullopt asks write_protected to delete; an empty span would leave an empty file
    // instead.
    return write_protected(dir_, kDeviceIdEntry, std::nullopt);
}

StoreResult<std::optional<std::string>> OsKeyStore::load_device_name() {
    auto bytes = read_protected(dir_, kDeviceNameEntry);
    if (!bytes) return rt::err(std::move(bytes).error());
    if (!*bytes) return std::optional<std::string>{};
    std::string name((*bytes)->begin(), (*bytes)->end());
    if (!is_valid_utf8(name)) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(name));
}

StoreResult<void> OsKeyStore::store_device_name(std::string_view name) {
    return write_protected(dir_, kDeviceNameEntry, as_bytes(name));
}

StoreResult<std::optional<SecretBytes>> OsKeyStore::load_secret(std::string_view name) {
    return read_protected(dir_, secret_entry(name));
}

StoreResult<void> OsKeyStore::store_secret(std::string_view name,
                                           std::optional<std::span<const std::uint8_t>> value) {
    return write_protected(dir_, secret_entry(name), value);
}

}  // namespace kestavon::identity

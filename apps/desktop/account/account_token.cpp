/*
 * Converts the account token between text and the bytes of its key-store entry, reading everything
 * unusable as signed out.
 */
#include "account/account_token.h"

#include "identity/utf8.h"

namespace kestavon::account {

std::optional<std::string> read_account_token(identity::KeyStore& key_store) {
    // The loaded buffer wipes itself on every path out of here.
    auto loaded = key_store.load_secret(identity::kAccountTokenSecret);
    // The order matters: first a failed load, then an absent entry, and only then is the buffer
    // looked at for emptiness.
    if (!loaded || !*loaded || (*loaded)->empty()) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>((*loaded)->data()), (*loaded)->size());
    if (!identity::is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

rt::Result<void, core::UiError> write_account_token(identity::KeyStore& key_store,
                                                    const std::optional<std::string>& token) {
    // Left empty it asks the store to delete the entry. Otherwise it views the bytes of `token`,
    // which must stay unchanged until store_secret returns.
    std::optional<std::span<const std::uint8_t>> bytes;
    if (token) bytes = identity::as_bytes(*token);
    auto stored = key_store.store_secret(identity::kAccountTokenSecret, bytes);
    if (!stored) return rt::err(core::ui_error("keystore", stored.error().message()));
    return rt::ok<core::UiError>();
}

}  // namespace kestavon::account

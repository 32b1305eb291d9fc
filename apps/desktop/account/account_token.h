#pragma once
// The account's bearer token, kept as the key-store secret "account_token".
// The installation is signed in to the account service exactly while that
// secret holds a token.

#include <optional>
#include <string>

#include "identity/key_store.h"
#include "runtime/result.h"
#include "service/ui_error.h"

namespace kestavon::account {

// The stored token. Never fails: an unreadable store, no entry, an empty
// entry and bytes that are not UTF-8 all read as no token.
std::optional<std::string> read_account_token(identity::KeyStore& key_store);

// Stores `token`, or deletes the entry when it is none (deleting an absent
// entry succeeds). Error: code "keystore" with the store's own text.
rt::Result<void, core::UiError> write_account_token(identity::KeyStore& key_store,
                                                    const std::optional<std::string>& token);

}  // namespace kestavon::account

/*
 * Carries a key-store or key error as a kind and its bare text, and rebuilds the source error for
 * message(), so the wording stays with that error and its prefix is added once.
 */
#include "identity/identity_error.h"

#include <fmt/format.h>

namespace kestavon::identity {

IdentityError IdentityError::from_store(const KeyStoreError& e) {
    const Kind kind = e.kind() == KeyStoreError::Kind::Unavailable ? Kind::Unavailable : Kind::Access;
    return {kind, e.text()};
}

std::string IdentityError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return KeyStoreError::unavailable(text_).message();
        case Kind::Access: return KeyStoreError::access(text_).message();
        case Kind::Key: return KeyError::invalid(text_).message();
    }
    return {};
}

}  // namespace kestavon::identity

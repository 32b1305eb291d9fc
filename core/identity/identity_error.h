#pragma once
// The error of loading the device identity at the core's start. The core
// reports it to the user interface with the code "identity".

#include <string>

#include "identity/key_error.h"
#include "identity/key_store_error.h"

namespace kestavon::identity {

class IdentityError {
public:
    enum class Kind { Unavailable, Access, Key };

    static IdentityError from_store(const KeyStoreError& e);
    static IdentityError key(KeyError e) { return {Kind::Key, std::move(e.text)}; }

    Kind kind() const { return kind_; }
    // The carried text: the key store's text, or the KeyError's.
    const std::string& text() const { return text_; }
    // Displays as the key-store error or the key error it stands for.
    std::string message() const;

private:
    IdentityError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace kestavon::identity

#pragma once
// What a certificate check accepts: the one key a dial wants to reach, or any
// Ed25519 key on the accepting side (whom to serve is decided later, by key).

#include <optional>
#include <string>

#include "identity/public_key.h"

namespace kestavon::net {

class PeerPin {
public:
    enum class Kind { Expected, AnyEd25519 };

    static PeerPin expected(const identity::PublicKey& key) { return PeerPin(key); }
    static PeerPin any_ed25519() { return PeerPin(std::nullopt); }

    Kind kind() const { return key_ ? Kind::Expected : Kind::AnyEd25519; }
    // The pinned key; null for AnyEd25519.
    const identity::PublicKey* expected_key() const { return key_ ? &*key_ : nullptr; }

    // "Expected([1, 2, …])" or "AnyEd25519".
    std::string debug_text() const;

private:
    explicit PeerPin(std::optional<identity::PublicKey> key) : key_(key) {}
    std::optional<identity::PublicKey> key_;
};

}  // namespace kestavon::net

#pragma once
// The short digest of a public key that people compare: the first 20 bytes of
// SHA-256 over the key, shown as "mzuh-vlpy-mk6x-o3ep-ygfy-5h4o-eaej-ofef".

#include <array>
#include <cstdint>
#include <string>

#include "identity/public_key.h"

namespace kestavon::identity {

using Fingerprint = std::array<std::uint8_t, 20>;

Fingerprint fingerprint_digest(const PublicKey& key);

// 32 lower-case base32 characters (RFC 4648 alphabet) in eight blocks of four
// joined by '-': 39 characters.
std::string format_fingerprint(const Fingerprint& fingerprint);

inline std::string fingerprint_text(const PublicKey& key) {
    return format_fingerprint(fingerprint_digest(key));
}

}  // namespace kestavon::identity

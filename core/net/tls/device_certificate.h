#pragma once
// The self-signed X.509 certificate that carries a device key, and the key
// document (PKCS#8 v2, RFC 5958/8410) that goes with it. A device is its
// Ed25519 key: no authority, chain, name or date is ever checked, so both are
// fixed values apart from the key, and the same key always gives the same bytes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "identity/secret_bytes.h"
#include "net/base/net_error.h"
#include "runtime/result.h"

namespace kestavon::net {

struct DeviceCertificate {
    std::vector<std::uint8_t> certificate_der;
    identity::SecretBytes key_document_der;  // always 83 bytes; wiped when released
};

inline constexpr const char* DEVICE_CERT_COMMON_NAME = "KESTAVON Device";
inline constexpr const char* DEVICE_CERT_DNS_NAME = "kestavon";

// Certificate and key document for `key`. Deterministic; keeps no state.
// Fails only when the key cannot be encoded (TlsError Key) or signing fails
// (TlsError Certificate), neither of which happens with a valid DeviceKey.
rt::Result<DeviceCertificate, TlsError> device_certificate(const identity::DeviceKey& key);

// The certificate serial for a public key: the first 20 bytes of SHA-256 over
// it, top bit cleared, as the content bytes of a minimal positive DER INTEGER
// (1 to 20 bytes).
std::vector<std::uint8_t> certificate_serial(const identity::PublicKey& public_key);
// The same rule on a given digest prefix; exposed for the serial edge cases.
std::vector<std::uint8_t> serial_from_digest(std::span<const std::uint8_t, 20> digest_prefix);

// The 32-byte Ed25519 key of a DER certificate. Any parse failure, any other
// algorithm or key length gives TlsError PeerCertificate. Never checks the
// certificate's signature, dates, names or extensions.
rt::Result<identity::PublicKey, TlsError> peer_key_from_certificate(std::span<const std::uint8_t> der);

}  // namespace kestavon::net

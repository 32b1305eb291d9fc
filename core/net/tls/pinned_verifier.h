#pragma once
// The program's one certificate check, used in both TLS roles: no chains, an
// Ed25519 key, and for a dial exactly the pinned key. The certificate's own
// signature, dates, names and extensions are never looked at; possession of
// the key is proved by the TLS 1.3 handshake signature, which the TLS
// configuration restricts to ed25519.

#include <cstdint>
#include <span>
#include <string>

#include "net/tls/peer_pin.h"
#include "runtime/result.h"

namespace kestavon::net {

// Why verify_pinned refused a certificate, in the TLS implementation's terms.
struct CertificateRefusal {
    enum class Kind {
        General,                         // with a text: the peer sent a chain
        BadEncoding,                     // unreadable, or not an Ed25519 key
        ApplicationVerificationFailure,  // an Ed25519 key, but not the pinned one
    };
    Kind kind;
    std::string text;
};

class PinnedVerifier {
public:
    explicit PinnedVerifier(PeerPin pin) : pin_(std::move(pin)) {}

    const PeerPin& pin() const { return pin_; }
    // The only TLS 1.3 signature scheme either role accepts.
    static constexpr std::uint16_t kSignatureScheme = 0x0807;  // ed25519

    // "PinnedVerifier { pin: …, algs: [ed25519] }"
    std::string debug_text() const;

private:
    PeerPin pin_;
};

inline constexpr const char* CHAIN_REFUSED_TEXT = "Zertifikatsketten werden nicht akzeptiert";

// Judges the certificates a peer presented: `end_entity` first, then whatever
// else it sent. A chain is refused before the end-entity certificate is read.
rt::Result<void, CertificateRefusal> verify_pinned(
    const PinnedVerifier& verifier, std::span<const std::uint8_t> end_entity,
    std::span<const std::span<const std::uint8_t>> intermediates);

}  // namespace kestavon::net

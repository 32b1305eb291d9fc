/*
 * Refuses a peer's certificate at the first of three tests it fails: no further certificates, a
 * readable Ed25519 key, and equality with the pinned key if there is one.
 */
#include "net/tls/pinned_verifier.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sodium.h>

#include "net/tls/device_certificate.h"

namespace kestavon::net {

std::string PeerPin::debug_text() const {
    if (!key_) return "AnyEd25519";
    return fmt::format("Expected([{}])", fmt::join(*key_, ", "));
}

std::string PinnedVerifier::debug_text() const {
    // Doubled braces are fmt's escape for a literal brace, so the text shows one of each.
    return fmt::format("PinnedVerifier {{ pin: {}, algs: [ed25519] }}", pin_.debug_text());
}

rt::Result<void, CertificateRefusal> verify_pinned(
    const PinnedVerifier& verifier, std::span<const std::uint8_t> end_entity,
    std::span<const std::span<const std::uint8_t>> intermediates) {
    using Kind = CertificateRefusal::Kind;
    if (!intermediates.empty()) return rt::err(CertificateRefusal{Kind::General, CHAIN_REFUSED_TEXT});
    auto key = peer_key_from_certificate(end_entity);
    if (!key) return rt::err(CertificateRefusal{Kind::BadEncoding, "invalid peer certificate: BadEncoding"});
    const identity::PublicKey* pinned = verifier.pin().expected_key();
    if (pinned == nullptr) return rt::ok<CertificateRefusal>();
    // Both operands are PublicKey values, so one length bounds both reads. The comparison's
    // running time does not depend on where the keys first differ.
    if (sodium_memcmp(pinned->data(), key->data(), pinned->size()) != 0)
        return rt::err(CertificateRefusal{Kind::ApplicationVerificationFailure,
                                          "invalid peer certificate: ApplicationVerificationFailure"});
    return rt::ok<CertificateRefusal>();
}

}  // namespace kestavon::net

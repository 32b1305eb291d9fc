// A certificate from outside, as a peer presents it in the TLS handshake,
// through the pinned verifier. The first byte picks the pin (the key in the
// certificate itself, another key, or any Ed25519 key) and how many further
// certificates the peer sends after the end-entity one.
// Checked: a chain is always refused; otherwise the verdict agrees with the
// certificate's key as read on its own — accepted exactly when that key is
// readable and matches the pin.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/tls/device_certificate.h"
#include "net/tls/pinned_verifier.h"

namespace {

namespace net = kestavon::net;

void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const int mode = data[0] % 3;
    const std::size_t extra = (data[0] >> 2) % 3;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    // The end-entity certificate first, then `extra` equal shares of what is left.
    const std::size_t share = extra ? rest.size() / (extra + 2) : 0;
    const auto end_entity = rest.first(rest.size() - share * extra);
    std::vector<std::span<const std::uint8_t>> chain;
    for (std::size_t i = 0; i < extra; ++i)
        chain.push_back(rest.subspan(end_entity.size() + i * share, share));

    const auto key = net::peer_key_from_certificate(end_entity);
    kestavon::identity::PublicKey other{};
    other.fill(0x42);
    const net::PeerPin pin = mode == 0 && key ? net::PeerPin::expected(*key)
                             : mode == 2      ? net::PeerPin::any_ed25519()
                                              : net::PeerPin::expected(other);
    const auto verdict = net::verify_pinned(net::PinnedVerifier(pin), end_entity, chain);

    if (!chain.empty()) {
        if (verdict || verdict.error().kind != net::CertificateRefusal::Kind::General) __builtin_trap();
        return;
    }
    const bool matches = key && (!pin.expected_key() || *pin.expected_key() == *key);
    if (verdict.ok() != matches) __builtin_trap();
    if (!verdict && key &&
        verdict.error().kind != net::CertificateRefusal::Kind::ApplicationVerificationFailure)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

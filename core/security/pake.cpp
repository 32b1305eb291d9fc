/*
 * Runs the password exchange and ties its result to the connection. start_pake stores the SPAKE2
 * state together with a transcript of nonces and keys; finish_pake turns the shared key and that
 * transcript into a confirmation key, held by the session. Both confirmation codes are HMACs under
 * this one key, told apart by their labels.
 */
#include "security/pake.h"

#include <sodium.h>

#include <string_view>

#include "security/hkdf.h"

namespace kestavon::security {
namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The order follows the roles, not own and peer, so both ends build identical bytes; swapping two
// fields on one end would make every confirmation fail.
std::vector<std::uint8_t> build_transcript(const PakeBinding& b) {
    std::vector<std::uint8_t> t;
    t.reserve(b.controller_nonce.size() + b.controlled_nonce.size() + 2 * b.controller_key.size());
    t.insert(t.end(), b.controller_nonce.begin(), b.controller_nonce.end());
    t.insert(t.end(), b.controlled_nonce.begin(), b.controlled_nonce.end());
    // The keys have a fixed length and come last, so they cannot be confused
    // with nonce bytes whatever length the nonces have.
    t.insert(t.end(), b.controller_key.begin(), b.controller_key.end());
    t.insert(t.end(), b.controlled_key.begin(), b.controlled_key.end());
    return t;
}

}  // namespace

PakeStart start_pake(PakeRole role, std::span<const std::uint8_t> password, const PakeBinding& binding) {
    const Spake2Side side = role == PakeRole::Controller ? Spake2Side::A : Spake2Side::B;
    // Both identities go in the same order whichever end calls; only `side` differs.
    Spake2 spake =
        Spake2::start(side, password, bytes(kPakeIdentityController), bytes(kPakeIdentityControlled));
    // Read before `spake` is moved from: the braces below are evaluated left to right, so the
    // state is built first.
    const PakeMessage message = spake.message();
    return PakeStart{PakeState(role, std::move(spake), build_transcript(binding)), message};
}

// Takes the state by value, so it is used up even when the peer's message is refused; another
// attempt needs a new start_pake.
rt::Result<PakeSession, PakeError> finish_pake(PakeState state, std::span<const std::uint8_t> peer_message) {
    auto shared = state.spake_.finish(peer_message);
    if (!shared) return rt::err(shared.error());
    std::array<std::uint8_t, 32> confirmation_key;
    // With the transcript as salt, a differing nonce or certificate key changes the confirmation
    // key even when the password matches.
    hkdf_sha256(state.transcript_, shared->bytes(), bytes(kPakeConfirmationKeyLabel), confirmation_key);
    PakeSession session(std::move(state.transcript_), confirmation_key);
    sodium_memzero(confirmation_key.data(), confirmation_key.size());
    return session;
}

PakeSession::PakeSession(PakeSession&& other) noexcept
    : transcript_(std::move(other.transcript_)), confirmation_key_(other.confirmation_key_) {
    // Moving an array only copies it, so the source's key must be wiped here.
    sodium_memzero(other.confirmation_key_.data(), other.confirmation_key_.size());
}

PakeSession::~PakeSession() {
    sodium_memzero(confirmation_key_.data(), confirmation_key_.size());
}

ConfirmMac confirm_mac(const PakeSession& session, PakeRole role) {
    // Separate labels keep a peer from passing by sending our own code back.
    const std::string_view label =
        role == PakeRole::Controller ? kPakeControllerMacLabel : kPakeControlledMacLabel;
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, session.confirmation_key_.data(), session.confirmation_key_.size());
    crypto_auth_hmacsha256_update(&st, bytes(label).data(), label.size());
    crypto_auth_hmacsha256_update(&st, session.transcript_.data(), session.transcript_.size());
    ConfirmMac mac;
    crypto_auth_hmacsha256_final(&st, mac.data());
    sodium_memzero(&st, sizeof st);
    return mac;
}

bool verify_confirm_mac(const PakeSession& session, PakeRole peer_role, std::span<const std::uint8_t> code) {
    // Must come first, as crypto_verify_32 reads 32 bytes from each pointer.
    if (code.size() != std::tuple_size_v<ConfirmMac>) return false;
    ConfirmMac expected = confirm_mac(session, peer_role);
    const bool equal = crypto_verify_32(expected.data(), code.data()) == 0;
    sodium_memzero(expected.data(), expected.size());
    return equal;
}

}  // namespace kestavon::security

#pragma once
// The access-password proof of a session: SPAKE2 on the password, then each
// end shows with a key-confirmation code that it derived the same key. A
// wrong password gives different keys, so the first code does not verify.
//
// The transcript binds the proof to one connection: both handshake nonces
// and both certificate keys, as each end sees them on its QUIC connection. A
// host that relays the SPAKE2 messages between a controller and another
// device sees different keys on its two connections, so its relayed proof
// fails key confirmation.
//
// Order of calls (controller = side A, controlled device = side B):
//   controller:  start_pake → send message
//   controlled:  start_pake → send message → finish_pake(controller's message)
//   controller:  finish_pake(reply) → send confirm_mac(Controller)
//   controlled:  verify_confirm_mac(Controller, code) → send confirm_mac(Controlled)
//   controller:  verify_confirm_mac(Controlled, code)
// Nothing of an exchange may be logged.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "identity/public_key.h"
#include "runtime/result.h"
#include "security/pake_error.h"
#include "security/spake2.h"

namespace kestavon::security {

enum class PakeRole : std::uint8_t { Controller = 0, Controlled = 1 };

using PakeMessage = Spake2Message;  // 33 bytes: side letter ‖ point
using ConfirmMac = std::array<std::uint8_t, 32>;

// Fixed texts both ends use; changing any of them breaks every exchange with
// an installation that has the old ones.
inline constexpr std::string_view kPakeIdentityController = "kestavon-controller";  // SPAKE2 identity A
inline constexpr std::string_view kPakeIdentityControlled = "kestavon-controlled";  // SPAKE2 identity B
inline constexpr std::string_view kPakeConfirmationKeyLabel = "kestavon-pake-confirm";
inline constexpr std::string_view kPakeControllerMacLabel = "controller-confirm";
inline constexpr std::string_view kPakeControlledMacLabel = "controlled-confirm";
static_assert(kPakeIdentityController.size() == 19 && kPakeIdentityControlled.size() == 19);
static_assert(kPakeConfirmationKeyLabel.size() == 21);
static_assert(kPakeControllerMacLabel.size() == 18 && kPakeControlledMacLabel.size() == 18);

// What both ends must agree on besides the password.
struct PakeBinding {
    std::span<const std::uint8_t> controller_nonce;  // the Hello nonce, as received
    std::span<const std::uint8_t> controlled_nonce;  // the HelloAck nonce, as received
    identity::PublicKey controller_key;              // the controller's certificate key
    identity::PublicKey controlled_key;              // the controlled device's certificate key
};

class PakeState;
class PakeSession;
struct PakeStart;

PakeStart start_pake(PakeRole role, std::span<const std::uint8_t> password, const PakeBinding& binding);
rt::Result<PakeSession, PakeError> finish_pake(PakeState state, std::span<const std::uint8_t> peer_message);

// A started exchange. Consumed by finish_pake; its secrets are wiped on release.
class PakeState {
public:
    PakeRole role() const { return role_; }

private:
    friend PakeStart start_pake(PakeRole, std::span<const std::uint8_t>, const PakeBinding&);
    friend rt::Result<PakeSession, PakeError> finish_pake(PakeState, std::span<const std::uint8_t>);

    PakeState(PakeRole role, Spake2 spake, std::vector<std::uint8_t> transcript)
        : role_(role), spake_(std::move(spake)), transcript_(std::move(transcript)) {}

    PakeRole role_;
    Spake2 spake_;
    std::vector<std::uint8_t> transcript_;
};

struct PakeStart {
    PakeState state;
    PakeMessage message;
};

// A finished exchange: the transcript and the confirmation key, which is
// overwritten with zeros when the session is released.
class PakeSession {
public:
    PakeSession(PakeSession&& other) noexcept;
    PakeSession& operator=(PakeSession&&) = delete;
    PakeSession(const PakeSession&) = delete;
    PakeSession& operator=(const PakeSession&) = delete;
    ~PakeSession();

    std::span<const std::uint8_t> transcript() const { return transcript_; }

private:
    friend rt::Result<PakeSession, PakeError> finish_pake(PakeState, std::span<const std::uint8_t>);
    friend ConfirmMac confirm_mac(const PakeSession&, PakeRole);
    PakeSession(std::vector<std::uint8_t> transcript, const std::array<std::uint8_t, 32>& key)
        : transcript_(std::move(transcript)), confirmation_key_(key) {}

    std::vector<std::uint8_t> transcript_;
    std::array<std::uint8_t, 32> confirmation_key_;
};

// start_pake cannot fail. The password is taken as the bytes given (the
// UTF-8 of the access password).
//
// finish_pake checks the peer's message in this order: 33 bytes (BadLength),
// the other side's letter (BadSide), a valid point (BadPoint).

// The code that `role` sends.
ConfirmMac confirm_mac(const PakeSession& session, PakeRole role);

// Whether `code` is the code that `peer_role` must send: exactly 32 bytes,
// compared in constant time.
bool verify_confirm_mac(const PakeSession& session, PakeRole peer_role, std::span<const std::uint8_t> code);

}  // namespace kestavon::security

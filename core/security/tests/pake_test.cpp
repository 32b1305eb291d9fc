/*
 * Plays both ends of the password proof in one process. start_pake gives a state and a message for
 * a role, finish_pake uses up that state with the other end's message to make a session, and
 * confirm_mac and verify_confirm_mac show whether two sessions agree. A wrong password or a
 * differing binding is no message error; it comes out only in the confirmation. The tables vary
 * the password, the binding, the message bytes and the confirmation codes, and expect either a
 * fixed outcome or a fixed PakeError.
 */
#include "security/pake.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "identity/secret_bytes.h"

namespace kestavon::security {
namespace {

using identity::as_bytes;
using Bytes = std::vector<std::uint8_t>;

identity::PublicKey key_of(std::uint8_t fill) {
    identity::PublicKey k;
    k.fill(fill);
    return k;
}

// The two nonces differ from each other, as do the three keys, so that swapping or replacing one
// really changes the binding.
const Bytes kControllerNonce(32, 0x01);
const Bytes kControlledNonce(32, 0x02);
const identity::PublicKey kControllerKey = key_of(0xC0);
const identity::PublicKey kControlledKey = key_of(0xD0);
const identity::PublicKey kRelayKey = key_of(0xEE);

// Both nonces share a type and so do both keys, so a swapped call compiles just as well. The swap
// cases use this; elsewhere the order must be kept: controller first, then controlled.
PakeBinding binding(const Bytes& controller_nonce, const Bytes& controlled_nonce,
                    const identity::PublicKey& controller, const identity::PublicKey& controlled) {
    return PakeBinding{controller_nonce, controlled_nonce, controller, controlled};
}

// Must stay below the nonces and keys: globals of one source file are initialised in the order
// they are defined.
const PakeBinding kHonest = binding(kControllerNonce, kControlledNonce, kControllerKey, kControlledKey);

// Names the first check that fails. The controlled device checks first, so ControllerRejects means
// that the device had already accepted the controller's code.
enum class Outcome { Granted, ControlledRejects, ControllerRejects };

// The whole proof as the two session ends run it, each with what it sees.
Outcome run_exchange(std::string_view controller_password, const PakeBinding& controller_view,
                     std::string_view controlled_password, const PakeBinding& controlled_view) {
    auto controller = start_pake(PakeRole::Controller, as_bytes(controller_password), controller_view);
    auto controlled = start_pake(PakeRole::Controlled, as_bytes(controlled_password), controlled_view);
    // Only the state is moved out, so each message can still be read for the other end. Both ends
    // must have started before either can finish.
    auto controlled_session = finish_pake(std::move(controlled.state), controller.message);
    auto controller_session = finish_pake(std::move(controller.state), controlled.message);
    EXPECT_TRUE(controlled_session.ok() && controller_session.ok()) << "a wrong password is no message error";

    // The controller proves itself first. The device computes its own code only after that check
    // has passed, so a controller with a wrong password gets no code back.
    const ConfirmMac proof = confirm_mac(*controller_session, PakeRole::Controller);
    if (!verify_confirm_mac(*controlled_session, PakeRole::Controller, proof))
        return Outcome::ControlledRejects;
    const ConfirmMac confirmation = confirm_mac(*controlled_session, PakeRole::Controlled);
    if (!verify_confirm_mac(*controller_session, PakeRole::Controlled, confirmation)) {
        return Outcome::ControllerRejects;
    }
    return Outcome::Granted;
}

// Each end has its own password and its own view of the connection, so a case can change one end
// and leave the other honest.
struct ExchangeCase {
    const char* name;
    const char* controller_password;
    PakeBinding controller_view;
    const char* controlled_password;
    PakeBinding controlled_view;
    Outcome expected;
};

TEST(Pake, ProofSucceedsOnlyWhenPasswordAndConnectionAgree) {
    // Every mismatch is expected as ControlledRejects, whichever end was changed, because the
    // device's check comes first and already fails.
    const std::vector<ExchangeCase> cases = {
        {"same password", "Sommer2024!", kHonest, "Sommer2024!", kHonest, Outcome::Granted},
        {"empty password on both ends", "", kHonest, "", kHonest, Outcome::Granted},
        {"different password", "Sommer2024!", kHonest, "Sommer2025!", kHonest, Outcome::ControlledRejects},
        {"nonces swapped by the controller", "pw",
         binding(kControlledNonce, kControllerNonce, kControllerKey, kControlledKey), "pw", kHonest,
         Outcome::ControlledRejects},
        {"nonces swapped by the controlled device", "pw", kHonest, "pw",
         binding(kControlledNonce, kControllerNonce, kControllerKey, kControlledKey),
         Outcome::ControlledRejects},
        {"keys swapped by the controller", "pw",
         binding(kControllerNonce, kControlledNonce, kControlledKey, kControllerKey), "pw", kHonest,
         Outcome::ControlledRejects},
        {"keys swapped by the controlled device", "pw", kHonest, "pw",
         binding(kControllerNonce, kControlledNonce, kControlledKey, kControllerKey),
         Outcome::ControlledRejects},
        // A host dialled by mistake relays the messages and nonces unchanged to
        // the real device, with its own certificate on both connections.
        {"exchange relayed by a third host", "pw",
         binding(kControllerNonce, kControlledNonce, kControllerKey, kRelayKey), "pw",
         binding(kControllerNonce, kControlledNonce, kRelayKey, kControlledKey), Outcome::ControlledRejects},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            run_exchange(c.controller_password, c.controller_view, c.controlled_password, c.controlled_view),
            c.expected)
            << c.name;
    }
}

TEST(Pake, NoncesOfAnyLengthAreTakenAsReceived) {
    // 3 and 100 bytes, against the 32 used elsewhere. Both ends hold the same view, so the proof
    // must succeed with no length check in the way.
    const Bytes short_nonce(3, 0x07), long_nonce(100, 0x08);
    const PakeBinding view = binding(short_nonce, long_nonce, kControllerKey, kControlledKey);
    EXPECT_EQ(run_exchange("pw", view, "pw", view), Outcome::Granted);
}

// Works on its own copy, so the caller's message stays as it was. The index must be below the
// size, since operator[] does not check it.
Bytes with_byte(Bytes b, std::size_t i, std::uint8_t value) {
    b[i] = value;
    return b;
}

Bytes point_message(char side, const char* point_hex) {
    Bytes m(33);
    m[0] = static_cast<std::uint8_t>(side);
    // The point goes behind the letter, into bytes 1 to 32. The length 64 is fixed here, so
    // point_hex must hold that many digits.
    EXPECT_EQ(sodium_hex2bin(m.data() + 1, 32, point_hex, 64, nullptr, nullptr, nullptr), 0);
    return m;
}

// The controlled device's message shifted out of the prime-order subgroup by
// adding a point of order 8.
Bytes with_torsion(const PakeMessage& message) {
    static constexpr char kOrder8[] = "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a";
    Bytes torsion = point_message('B', kOrder8);
    Bytes out(message.begin(), message.end());
    // The library's addition asks only that both inputs lie on the curve, so it takes the order-8
    // point. The sum is again a curve point with a valid encoding, and only a subgroup check can
    // tell it from a good one.
    EXPECT_EQ(crypto_core_ed25519_add(out.data() + 1, message.data() + 1, torsion.data() + 1), 0);
    return out;
}

TEST(Pake, MalformedPeerMessagesFailInTheOrderLengthSidePoint) {
    const auto reply = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest).message;
    const Bytes good(reply.begin(), reply.end());
    struct Case {
        const char* name;
        Bytes message;
        PakeError expected;
    };
    // Messages with two faults pin the order of the checks. 32 bytes starting with 'A' have a
    // wrong length and a wrong letter and must give bad_length; 'A' before a bad point must give
    // bad_side. The bad_point cases therefore all carry the right letter, 'B'.
    const std::vector<Case> cases = {
        {"empty", {}, PakeError::bad_length()},
        {"32 bytes", Bytes(good.begin(), good.end() - 1), PakeError::bad_length()},
        {"34 bytes", with_byte(Bytes(34, 0), 0, 'B'), PakeError::bad_length()},
        {"32 bytes with the own letter", with_byte(Bytes(32, 0), 0, 'A'), PakeError::bad_length()},
        {"own letter", with_byte(good, 0, 'A'), PakeError::bad_side()},
        {"unknown letter", with_byte(good, 0, 'C'), PakeError::bad_side()},
        {"lower-case letter", with_byte(good, 0, 'b'), PakeError::bad_side()},
        {"own letter and bad point",
         point_message('A', "0100000000000000000000000000000000000000000000000000000000000000"),
         PakeError::bad_side()},
        {"not on the curve",
         point_message('B', "0200000000000000000000000000000000000000000000000000000000000000"),
         PakeError::bad_point()},
        {"non-canonical",
         point_message('B', "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         PakeError::bad_point()},
        {"neutral element",
         point_message('B', "0100000000000000000000000000000000000000000000000000000000000000"),
         PakeError::bad_point()},
        {"point of order 2",
         point_message('B', "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
         PakeError::bad_point()},
        {"outside the prime-order subgroup", with_torsion(reply), PakeError::bad_point()},
    };
    for (const auto& c : cases) {
        // A new controller for each case, because finish_pake uses up the state.
        auto controller = start_pake(PakeRole::Controller, as_bytes("pw"), kHonest);
        auto session = finish_pake(std::move(controller.state), c.message);
        ASSERT_FALSE(session.ok()) << c.name;
        EXPECT_EQ(session.error(), c.expected) << c.name << ": " << session.error().message();
    }
    auto controlled = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest);
    // The same rule seen from the other role. good came from a controlled device and starts with
    // 'B' already, so this is an intact message handed to an end of its own side.
    auto own_letter = finish_pake(std::move(controlled.state), with_byte(good, 0, 'B'));
    ASSERT_FALSE(own_letter.ok());
    EXPECT_EQ(own_letter.error(), PakeError::bad_side());
}

// Whether a controller that receives `reply` in place of the controlled
// device's real message still completes a proof the device accepts.
bool proof_survives(const Bytes& reply) {
    auto controller = start_pake(PakeRole::Controller, as_bytes("pw"), kHonest);
    // Copied before the state is moved out, as the device needs it further down.
    const auto controller_message = controller.message;
    auto session = finish_pake(std::move(controller.state), reply);
    // A reply that the message checks refuse ends here; only an accepted one goes on to a
    // confirmation code.
    if (!session.ok()) return false;
    auto device = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest);
    auto device_session = finish_pake(std::move(device.state), controller_message);
    EXPECT_TRUE(device_session.ok());
    return verify_confirm_mac(*device_session, PakeRole::Controller,
                              confirm_mac(*session, PakeRole::Controller));
}

TEST(Pake, TamperedMessagesNeverYieldAProof) {
    const auto reply = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest).message;
    // Covers 33 * 8 = 264 bits. Bits 0 to 7 lie in the side letter, the rest in the point; bit 13,
    // for instance, is byte 1 with mask 0x20.
    for (std::size_t bit = 0; bit < reply.size() * 8; ++bit) {
        Bytes tampered(reply.begin(), reply.end());
        tampered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(proof_survives(tampered)) << "bit " << bit;
    }
    // A valid point, just not the one that was sent: the message checks pass
    // and only the confirmation can tell.
    Bytes shifted(reply.begin(), reply.end());
    // The scalar 1 in little-endian order, which makes base the group's base point. The noclamp
    // variant is needed because clamping clears the low three bits and sets a high one, giving
    // another multiple.
    std::uint8_t one[crypto_core_ed25519_SCALARBYTES] = {1};
    std::uint8_t base[crypto_core_ed25519_BYTES];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(base, one), 0);
    // Both points are in the prime-order subgroup, so their sum is too. Byte 0 keeps its letter.
    ASSERT_EQ(crypto_core_ed25519_add(shifted.data() + 1, reply.data() + 1, base), 0);
    EXPECT_FALSE(proof_survives(shifted));
}

TEST(Pake, CodesAreCheckedForRoleLengthAndEveryBit) {
    auto controller = start_pake(PakeRole::Controller, as_bytes("pw"), kHonest);
    auto controlled = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest);
    auto controller_session = finish_pake(std::move(controller.state), controlled.message);
    ASSERT_TRUE(controller_session.ok());

    // The role names whose code is computed, not who computes it, so this one session yields both
    // codes and no second session is needed.
    const ConfirmMac for_controlled = confirm_mac(*controller_session, PakeRole::Controlled);
    const ConfirmMac for_controller = confirm_mac(*controller_session, PakeRole::Controller);
    const Bytes good(for_controlled.begin(), for_controlled.end());
    auto flipped = [&](std::size_t byte, int bit) {
        Bytes b = good;
        b[byte] ^= static_cast<std::uint8_t>(1 << bit);
        return b;
    };
    Bytes longer = good;
    // The first 32 bytes are still right, so a comparison that stopped there would accept this
    // code.
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes code;
        bool accepted;
    };
    // The flips touch the first, a middle and the last byte; flipped(31, 7) changes the top bit of
    // byte 31. A comparison that skipped either end would let one through.
    const std::vector<Case> cases = {
        {"the controlled device's code", good, true},
        {"the controller's code", Bytes(for_controller.begin(), for_controller.end()), false},
        {"31 bytes", Bytes(good.begin(), good.end() - 1), false},
        {"33 bytes", longer, false},
        {"empty", {}, false},
        {"first bit flipped", flipped(0, 0), false},
        {"last bit flipped", flipped(31, 7), false},
        {"middle bit flipped", flipped(16, 3), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verify_confirm_mac(*controller_session, PakeRole::Controlled, c.code), c.accepted)
            << c.name;
    }
    // The role goes into the code, so a code sent back to its maker does not pass as the other
    // end's.
    EXPECT_FALSE(verify_confirm_mac(*controller_session, PakeRole::Controller, good))
        << "the controlled device's code checked as the controller's";
    EXPECT_TRUE(verify_confirm_mac(*controller_session, PakeRole::Controller, for_controller));
}

TEST(Pake, MessagesCarryTheSideLetterAndFreshRandomness) {
    auto a1 = start_pake(PakeRole::Controller, as_bytes("pw"), kHonest);
    auto a2 = start_pake(PakeRole::Controller, as_bytes("pw"), kHonest);
    auto b = start_pake(PakeRole::Controlled, as_bytes("pw"), kHonest);
    EXPECT_EQ(a1.message[0], 'A');
    EXPECT_EQ(b.message[0], 'B');
    // Password, binding and letter are the same for both, so the difference must lie in the point,
    // through the random part drawn at each start.
    EXPECT_NE(a1.message, a2.message);
}

}  // namespace
}  // namespace kestavon::security

// Our SPAKE2 against the Python SPAKE2 library, on either side.

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>

#include "identity/secret_bytes.h"
#include "reference_peer.h"
#include "runtime/hex.h"
#include "security/pake.h"
#include "security/spake2.h"
#include "support/security/crafted_spake2.h"

namespace kestavon::security {
namespace {

using identity::as_bytes;

struct InteropCase {
    const char* name;
    Spake2Side ours;
    const char* our_password;
    const char* their_password;
};

void PrintTo(const InteropCase& c, std::ostream* os) {
    *os << c.name;
}

class Spake2Interop : public ::testing::TestWithParam<InteropCase> {};

TEST_P(Spake2Interop, KeysAgreeExactlyWhenThePasswordsDo) {
    const InteropCase& c = GetParam();
    const char their_side = c.ours == Spake2Side::A ? 'B' : 'A';
    const auto ours = Spake2::start(c.ours, as_bytes(c.our_password), as_bytes(kPakeIdentityController),
                                    as_bytes(kPakeIdentityControlled));
    const auto theirs = testing::reference_start(their_side, c.their_password, kPakeIdentityController,
                                                 kPakeIdentityControlled);
    ASSERT_EQ(theirs.message.size(), 33u);
    EXPECT_EQ(theirs.message[0], static_cast<std::uint8_t>(their_side));

    auto our_key = ours.finish(theirs.message);
    ASSERT_TRUE(our_key.ok()) << our_key.error().message();
    const std::string their_key = testing::reference_finish(their_side, theirs.state_hex, ours.message());
    ASSERT_EQ(their_key.size(), 64u) << their_key;

    const bool same_password = std::string_view(c.our_password) == c.their_password;
    EXPECT_EQ(rt::hex_lower(our_key->bytes()) == their_key, same_password);
}

INSTANTIATE_TEST_SUITE_P(
    BothSides, Spake2Interop,
    ::testing::Values(InteropCase{"OursA_SamePassword", Spake2Side::A, "geheim 123", "geheim 123"},
                      InteropCase{"OursB_SamePassword", Spake2Side::B, "Grüße-ÄÖÜ", "Grüße-ÄÖÜ"},
                      InteropCase{"OursA_OtherPassword", Spake2Side::A, "geheim 123", "geheim 124"},
                      InteropCase{"OursB_OtherPassword", Spake2Side::B, "geheim", "Geheim"},
                      InteropCase{"OursA_EmptyPassword", Spake2Side::A, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// What the confirmation codes are bound to: both nonces and both
// certificate keys, in that order.
std::vector<std::uint8_t> transcript_of(const PakeBinding& b) {
    std::vector<std::uint8_t> t;
    for (auto part : {b.controller_nonce, b.controlled_nonce, std::span<const std::uint8_t>(b.controller_key),
                      std::span<const std::uint8_t>(b.controlled_key)})
        t.insert(t.end(), part.begin(), part.end());
    return t;
}

// The whole password proof with the reference library as the controlled
// device: its key, run through the confirmation with Python's own HKDF and
// HMAC, gives the codes our side expects, and ours are the ones it expects.
TEST(PakeInterop, ConfirmationCodesMatchAReferenceControlledDevice) {
    const std::vector<std::uint8_t> controller_nonce(32, 0x11), controlled_nonce(32, 0x22);
    PakeBinding binding{controller_nonce, controlled_nonce, {}, {}};
    binding.controller_key.fill(0xC1);
    binding.controlled_key.fill(0xD2);

    auto started = start_pake(PakeRole::Controller, as_bytes("pass"), binding);
    const auto theirs =
        testing::reference_start('B', "pass", kPakeIdentityController, kPakeIdentityControlled);
    const std::string their_key = testing::reference_finish('B', theirs.state_hex, started.message);
    ASSERT_EQ(their_key.size(), 64u) << their_key;

    auto session = finish_pake(std::move(started.state), theirs.message);
    ASSERT_TRUE(session.ok());
    const std::vector<std::uint8_t> transcript = transcript_of(binding);
    const std::string controlled_code = testing::reference_confirm(
        their_key, transcript, kPakeConfirmationKeyLabel, kPakeControlledMacLabel, transcript);
    const std::string controller_code = testing::reference_confirm(
        their_key, transcript, kPakeConfirmationKeyLabel, kPakeControllerMacLabel, transcript);

    EXPECT_TRUE(verify_confirm_mac(*session, PakeRole::Controlled, *rt::bytes_from_hex(controlled_code)));
    EXPECT_EQ(rt::hex_lower(confirm_mac(*session, PakeRole::Controller)), controller_code);
}

std::array<std::uint8_t, 32> sha256_of(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> h;
    crypto_hash_sha256(h.data(), data.data(), data.size());
    return h;
}

// The crafted messages of the session tests' stranger are the reference
// library's own.
TEST(PakeInterop, CraftedPasswordOnlyMessagesAreTheReferenceLibrarys) {
    for (const char side : {'A', 'B'}) {
        for (const char* password : {"geheim", "", "Grüße"}) {
            const std::string crafted = testsupport::password_only_message(side, password);
            EXPECT_EQ(rt::hex_lower(crafted), rt::hex_lower(testing::reference_blinding(side, password)))
                << side << " " << password;
        }
    }
}

// A stranger sends the message of its guessed password alone (w'·M or w'·N,
// made by the reference library). A right guess leaves the neutral element
// after unblinding; that must not show: the exchange finishes as for a wrong
// guess, the code the stranger can compute for the neutral element does not
// verify, and our own code is not the one it could check against.
TEST(PakeInterop, AMessageOfThePasswordAloneEndsLikeAWrongGuess) {
    struct Case {
        const char* name;
        PakeRole ours;
        const char* guess;
    };
    const Case cases[] = {
        {"controlled device, right guess", PakeRole::Controlled, "pass"},
        {"controlled device, wrong guess", PakeRole::Controlled, "pasS"},
        {"controller, right guess", PakeRole::Controller, "pass"},
        {"controller, wrong guess", PakeRole::Controller, "pasS"},
    };
    const std::vector<std::uint8_t> controller_nonce(32, 0x11), controlled_nonce(32, 0x22);
    PakeBinding binding{controller_nonce, controlled_nonce, {}, {}};
    binding.controller_key.fill(0xC1);
    binding.controlled_key.fill(0xD2);
    const std::vector<std::uint8_t> transcript = transcript_of(binding);

    for (const Case& c : cases) {
        const bool we_are_controller = c.ours == PakeRole::Controller;
        const PakeRole theirs = we_are_controller ? PakeRole::Controlled : PakeRole::Controller;
        const std::vector<std::uint8_t> crafted =
            testing::reference_blinding(we_are_controller ? 'B' : 'A', c.guess);
        ASSERT_EQ(crafted.size(), 33u) << c.name;

        auto started = start_pake(c.ours, as_bytes("pass"), binding);
        const PakeMessage own = started.message;
        auto session = finish_pake(std::move(started.state), crafted);
        ASSERT_TRUE(session.ok()) << c.name << ": " << session.error().message();

        // The stranger's key if the shared element were the neutral element.
        std::vector<std::uint8_t> hashed;
        for (auto part : {sha256_of(as_bytes(c.guess)), sha256_of(as_bytes(kPakeIdentityController)),
                          sha256_of(as_bytes(kPakeIdentityControlled))})
            hashed.insert(hashed.end(), part.begin(), part.end());
        const std::uint8_t* x_star = we_are_controller ? own.data() + 1 : crafted.data() + 1;
        const std::uint8_t* y_star = we_are_controller ? crafted.data() + 1 : own.data() + 1;
        hashed.insert(hashed.end(), x_star, x_star + 32);
        hashed.insert(hashed.end(), y_star, y_star + 32);
        std::array<std::uint8_t, 32> neutral{1};
        hashed.insert(hashed.end(), neutral.begin(), neutral.end());
        const std::string stranger_key = rt::hex_lower(sha256_of(hashed));

        const auto label_of = [](PakeRole r) {
            return r == PakeRole::Controller ? kPakeControllerMacLabel : kPakeControlledMacLabel;
        };
        const std::string stranger_code = testing::reference_confirm(
            stranger_key, transcript, kPakeConfirmationKeyLabel, label_of(theirs), transcript);
        EXPECT_FALSE(verify_confirm_mac(*session, theirs, *rt::bytes_from_hex(stranger_code))) << c.name;
        const std::string what_we_would_send_to_it = testing::reference_confirm(
            stranger_key, transcript, kPakeConfirmationKeyLabel, label_of(c.ours), transcript);
        EXPECT_NE(rt::hex_lower(confirm_mac(*session, c.ours)), what_we_would_send_to_it) << c.name;
    }
}

}  // namespace
}  // namespace kestavon::security

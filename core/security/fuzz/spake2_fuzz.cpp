// The peer's SPAKE2 message and key-confirmation code, as a stranger may send
// them without knowing the password. The first byte picks our role. What
// finish_pake accepts is 33 bytes with the peer's side letter and a point of
// the prime-order group; a code made up without the password never verifies,
// also after a message of the password alone (seeds password-alone-*).
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "identity/crypto_start.h"
#include "security/pake.h"

namespace {

namespace sec = kestavon::security;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const auto role = (data[0] & 1) ? sec::PakeRole::Controlled : sec::PakeRole::Controller;
    const auto peer_role =
        role == sec::PakeRole::Controller ? sec::PakeRole::Controlled : sec::PakeRole::Controller;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    // The message is whatever comes before a confirmation code's 32 bytes.
    const std::size_t message_len = rest.size() > 32 ? rest.size() - 32 : rest.size();
    const auto message = rest.first(message_len);
    const auto code = rest.subspan(message_len);

    kestavon::identity::PublicKey controller_key{};
    kestavon::identity::PublicKey controlled_key{};
    controller_key.fill(0xa1);
    controlled_key.fill(0xb2);
    const std::uint8_t nonce_a[] = {1, 2, 3};
    const std::uint8_t nonce_b[] = {4, 5, 6};
    const sec::PakeBinding binding{nonce_a, nonce_b, controller_key, controlled_key};
    auto start = sec::start_pake(role, bytes_of("geheim"), binding);
    auto session = sec::finish_pake(std::move(start.state), message);
    if (!session) return;
    const char peer_letter = peer_role == sec::PakeRole::Controller ? 'A' : 'B';
    if (message.size() != 33 || message[0] != peer_letter) __builtin_trap();
    if (crypto_core_ed25519_is_valid_point(message.data() + 1) != 1) __builtin_trap();
    if (sec::verify_confirm_mac(*session, peer_role, code)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return kestavon::identity::start_crypto() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    one_input(data, size);
    return 0;
}

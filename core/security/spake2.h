#pragma once
// SPAKE2 in its asymmetric form over the Ed25519 group, built to agree with
// the widely used Python SPAKE2 library (python3-spake2) byte for byte:
//
//   message  = side letter ('A' or 'B') ‖ compressed point
//   A sends X* = x·G + pw·M, B sends Y* = y·G + pw·N
//   K        = x·(Y* − pw·N) = y·(X* − pw·M)
//   key      = SHA256(SHA256(pw) ‖ SHA256(idA) ‖ SHA256(idB) ‖ X* ‖ Y* ‖ K)
//
// pw is HKDF-SHA256(salt "", password, info "SPAKE2 pw", 48 bytes) read
// big-endian and reduced modulo the group order; M and N are that library's
// fixed elements for the seeds "M" and "N".

#include <array>
#include <cstdint>
#include <span>

#include "runtime/result.h"
#include "security/pake_error.h"

namespace kestavon::security {

enum class Spake2Side : std::uint8_t { A = 'A', B = 'B' };

using Spake2Message = std::array<std::uint8_t, 33>;

// 32 bytes that overwrite themselves with zeros when released.
class Spake2Key {
public:
    Spake2Key() = default;
    Spake2Key(const Spake2Key& other) = default;
    Spake2Key& operator=(const Spake2Key& other) = default;
    ~Spake2Key();

    std::array<std::uint8_t, 32>& bytes() { return bytes_; }
    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_{};
};

class Spake2 {
public:
    // Draws the secret scalar from the operating system's random generator.
    static Spake2 start(Spake2Side side, std::span<const std::uint8_t> password,
                        std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b);

    Spake2(Spake2&& other) noexcept;
    Spake2& operator=(Spake2&&) = delete;
    Spake2(const Spake2&) = delete;
    Spake2& operator=(const Spake2&) = delete;
    ~Spake2();

    Spake2Side side() const { return side_; }
    const Spake2Message& message() const { return message_; }

    // Checks the peer's message (length, side letter, point) and derives the
    // shared key. A message that passes those checks always gives a key, even
    // one that unblinds to the neutral element: that key is random, so only
    // the confirmation tells, as for any wrong password. The secret state is
    // wiped when this object is released.
    rt::Result<Spake2Key, PakeError> finish(std::span<const std::uint8_t> peer_message) const;

private:
    Spake2() = default;
    void wipe();

    Spake2Side side_ = Spake2Side::A;
    std::array<std::uint8_t, 32> secret_scalar_{};
    std::array<std::uint8_t, 32> password_scalar_{};
    std::array<std::uint8_t, 32> password_hash_{};  // SHA256(password); the password itself is not kept
    std::array<std::uint8_t, 32> id_a_hash_{};
    std::array<std::uint8_t, 32> id_b_hash_{};
    Spake2Message message_{};
};

}  // namespace kestavon::security

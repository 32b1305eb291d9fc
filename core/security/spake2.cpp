#include "security/spake2.h"

#include <sodium.h>

#include <algorithm>

#include "security/hkdf.h"
#include "security/spake2_elements.h"

namespace kestavon::security {
namespace {

using Point = std::array<std::uint8_t, crypto_core_ed25519_BYTES>;
using Scalar = std::array<std::uint8_t, crypto_core_ed25519_SCALARBYTES>;

constexpr const Point& kM = kSpake2M;
constexpr const Point& kN = kSpake2N;

// Overwrites a local secret with zeros when the scope ends, on every path.
template <class Array>
struct WipeOnExit {
    Array& bytes;
    ~WipeOnExit() { sodium_memzero(bytes.data(), bytes.size()); }
};
template <class Array>
WipeOnExit(Array&) -> WipeOnExit<Array>;

// The neutral element (x = 0, y = 1).
constexpr Point kIdentity = {1};

std::span<const std::uint8_t> bytes_of(const char* text, std::size_t len) {
    return {reinterpret_cast<const std::uint8_t*>(text), len};
}

Scalar password_scalar(std::span<const std::uint8_t> password) {
    static constexpr char kInfo[] = "SPAKE2 pw";
    std::uint8_t big_endian[48];
    hkdf_sha256({}, password, bytes_of(kInfo, sizeof kInfo - 1), big_endian);
    std::uint8_t little_endian[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {};
    std::reverse_copy(std::begin(big_endian), std::end(big_endian), little_endian);
    Scalar s;
    crypto_core_ed25519_scalar_reduce(s.data(), little_endian);
    sodium_memzero(big_endian, sizeof big_endian);
    sodium_memzero(little_endian, sizeof little_endian);
    return s;
}

Scalar random_nonzero_scalar() {
    std::uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES];
    Scalar s;
    do {
        randombytes_buf(wide, sizeof wide);
        crypto_core_ed25519_scalar_reduce(s.data(), wide);
    } while (sodium_is_zero(s.data(), s.size()));
    sodium_memzero(wide, sizeof wide);
    return s;
}

// s·P for a point of the prime-order group. libsodium refuses a product that
// is the neutral element (only for s = 0 here), which is then returned as is.
Point times(const Scalar& s, const Point& p) {
    Point r;
    if (crypto_scalarmult_ed25519_noclamp(r.data(), s.data(), p.data()) != 0) return kIdentity;
    return r;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> h;
    crypto_hash_sha256(h.data(), data.data(), data.size());
    return h;
}

}  // namespace

Spake2Key::~Spake2Key() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

Spake2 Spake2::start(Spake2Side side, std::span<const std::uint8_t> password,
                     std::span<const std::uint8_t> id_a, std::span<const std::uint8_t> id_b) {
    Spake2 s;
    s.side_ = side;
    s.secret_scalar_ = random_nonzero_scalar();
    s.password_scalar_ = password_scalar(password);
    s.password_hash_ = sha256(password);
    s.id_a_hash_ = sha256(id_a);
    s.id_b_hash_ = sha256(id_b);

    // Either half together with the message would give away pw·M or pw·N,
    // enough to test password guesses offline.
    Point xg;
    WipeOnExit wipe_xg{xg};
    crypto_scalarmult_ed25519_base_noclamp(xg.data(), s.secret_scalar_.data());  // cannot fail: x ≠ 0
    Point blind = times(s.password_scalar_, side == Spake2Side::A ? kM : kN);
    WipeOnExit wipe_blind{blind};
    Point own;
    crypto_core_ed25519_add(own.data(), xg.data(), blind.data());
    s.message_[0] = static_cast<std::uint8_t>(side);
    std::copy(own.begin(), own.end(), s.message_.begin() + 1);
    return s;
}

Spake2::Spake2(Spake2&& other) noexcept
    : side_(other.side_),
      secret_scalar_(other.secret_scalar_),
      password_scalar_(other.password_scalar_),
      password_hash_(other.password_hash_),
      id_a_hash_(other.id_a_hash_),
      id_b_hash_(other.id_b_hash_),
      message_(other.message_) {
    other.wipe();
}

Spake2::~Spake2() {
    wipe();
}

void Spake2::wipe() {
    sodium_memzero(secret_scalar_.data(), secret_scalar_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
    sodium_memzero(password_hash_.data(), password_hash_.size());
}

rt::Result<Spake2Key, PakeError> Spake2::finish(std::span<const std::uint8_t> peer_message) const {
    if (peer_message.size() != std::tuple_size_v<Spake2Message>) return rt::err(PakeError::bad_length());
    const auto other_side = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
    if (peer_message[0] != static_cast<std::uint8_t>(other_side)) return rt::err(PakeError::bad_side());
    Point peer;
    std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
    // Canonical, on the curve, in the prime-order subgroup and not of small
    // order: anything else would let the peer steer the shared element.
    if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return rt::err(PakeError::bad_point());

    Point unblind = times(password_scalar_, side_ == Spake2Side::A ? kN : kM);
    Point unblinded;
    Point shared;
    WipeOnExit wipe_unblind{unblind}, wipe_unblinded{unblinded}, wipe_shared{shared};
    if (crypto_core_ed25519_sub(unblinded.data(), peer.data(), unblind.data()) != 0) {
        return rt::err(PakeError::bad_point());
    }
    // Fails only when the peer's element is exactly its blinding (a message
    // made of the password alone, without a random part), which leaves the
    // neutral element. Refusing it here would tell the peer that its password
    // was right; a random shared element instead gives a key nobody knows, so
    // the exchange goes on as for a wrong password and its confirmation fails
    // like any wrong guess. The multiplication that libsodium skipped for the
    // neutral element is spent on a point of the group, so the time stays the same.
    if (crypto_scalarmult_ed25519_noclamp(shared.data(), secret_scalar_.data(), unblinded.data()) != 0) {
        Point spent = times(secret_scalar_, kM);
        sodium_memzero(spent.data(), spent.size());
        randombytes_buf(shared.data(), shared.size());
    }

    const std::uint8_t* own = message_.data() + 1;
    const std::uint8_t* x_star = side_ == Spake2Side::A ? own : peer.data();
    const std::uint8_t* y_star = side_ == Spake2Side::A ? peer.data() : own;
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    crypto_hash_sha256_update(&h, password_hash_.data(), password_hash_.size());
    crypto_hash_sha256_update(&h, id_a_hash_.data(), id_a_hash_.size());
    crypto_hash_sha256_update(&h, id_b_hash_.data(), id_b_hash_.size());
    crypto_hash_sha256_update(&h, x_star, 32);
    crypto_hash_sha256_update(&h, y_star, 32);
    crypto_hash_sha256_update(&h, shared.data(), shared.size());
    Spake2Key key;
    crypto_hash_sha256_final(&h, key.bytes().data());
    sodium_memzero(&h, sizeof h);
    return key;
}

}  // namespace kestavon::security

#include "security/hkdf.h"

#include <sodium.h>

#include <algorithm>
#include <cassert>

namespace kestavon::security {

void hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    constexpr std::size_t kHashLen = crypto_auth_hmacsha256_BYTES;
    assert(out.size() <= 255 * kHashLen);

    // Extract. HMAC pads a short key with zeros, so an empty salt already is
    // the RFC's string of zeros.
    std::uint8_t prk[kHashLen];
    crypto_auth_hmacsha256_state st;
    // libsodium wants a real pointer even for an empty key.
    static constexpr std::uint8_t kNoSalt = 0;
    crypto_auth_hmacsha256_init(&st, salt.empty() ? &kNoSalt : salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
    crypto_auth_hmacsha256_final(&st, prk);

    // Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
    std::uint8_t block[kHashLen];
    std::size_t done = 0;
    for (std::uint8_t counter = 1; done < out.size(); ++counter) {
        crypto_auth_hmacsha256_init(&st, prk, sizeof prk);
        if (counter > 1) crypto_auth_hmacsha256_update(&st, block, sizeof block);
        crypto_auth_hmacsha256_update(&st, info.data(), info.size());
        crypto_auth_hmacsha256_update(&st, &counter, 1);
        crypto_auth_hmacsha256_final(&st, block);
        const std::size_t n = std::min(kHashLen, out.size() - done);
        std::copy_n(block, n, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += n;
    }
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(block, sizeof block);
    sodium_memzero(&st, sizeof st);
}

}  // namespace kestavon::security

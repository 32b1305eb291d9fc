/*
 * Shortens the SHA-256 of a public key to 20 bytes and writes them as grouped base32 text for
 * people to compare.
 */
#include "identity/fingerprint.h"

#include <sodium.h>

#include <algorithm>

namespace kestavon::identity {

Fingerprint fingerprint_digest(const PublicKey& key) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
    crypto_hash_sha256(digest.data(), key.data(), key.size());
    Fingerprint fp;
    std::copy_n(digest.begin(), fp.size(), fp.begin());
    return fp;
}

std::string format_fingerprint(const Fingerprint& fingerprint) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string text;
    text.reserve(39);
    std::uint32_t bits = 0;
    int pending = 0;  // bits in `bits` not yet emitted
    int emitted = 0;
    // Bits already emitted stay in the upper part of `bits` and are masked off or shifted out.
    // Byte 0x66 (01100110) emits 01100 = 12 = 'm' and leaves 110 pending. The 160 bits make
    // exactly 32 characters, so no remainder or padding is left.
    for (std::uint8_t byte : fingerprint) {
        bits = (bits << 8) | byte;
        pending += 8;
        while (pending >= 5) {
            pending -= 5;
            if (emitted > 0 && emitted % 4 == 0) text.push_back('-');
            text.push_back(kAlphabet[(bits >> pending) & 0x1F]);
            ++emitted;
        }
    }
    return text;
}

}  // namespace kestavon::identity

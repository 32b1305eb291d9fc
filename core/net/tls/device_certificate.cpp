/*
 * Writes a device's self-signed Ed25519 certificate and its private key document as DER by hand,
 * and reads the public key out of a peer's certificate with GnuTLS. Encoding works from the inside
 * out: each helper returns a finished element that the next one wraps, so lengths follow from the
 * content. Names and dates are fixed and the serial is derived from the key, so the signed part is
 * the same each time for the same key. Reading returns the key the certificate states and does not
 * look at signature, names or dates.
 */
#include "net/tls/device_certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <string_view>

namespace kestavon::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DER tags used below.
constexpr std::uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06,
                       kUtf8String = 0x0c, kUtcTime = 0x17, kGeneralizedTime = 0x18, kSequence = 0x30,
                       kSet = 0x31;
// 0x80 marks a context-specific tag and 0x20 a constructed one. An EXPLICIT tag wraps a whole
// inner element and needs both, as in 0x80 + 0x20 + 3 = 0xa3; the IMPLICIT tags below replace a
// primitive tag and carry only 0x80.
constexpr std::uint8_t kContext0 = 0xa0, kContext3 = 0xa3;  // [0], [3] EXPLICIT
constexpr std::uint8_t kDnsNameTag = 0x82;                  // GeneralName [2] IMPLICIT IA5String
constexpr std::uint8_t kPublicKeyTag = 0x81;                // OneAsymmetricKey [1] IMPLICIT BIT STRING

constexpr std::uint8_t kOidEd25519[] = {0x2b, 0x65, 0x70};         // 1.3.101.112
constexpr std::uint8_t kOidCommonName[] = {0x55, 0x04, 0x03};      // 2.5.4.3
constexpr std::uint8_t kOidSubjectAltName[] = {0x55, 0x1d, 0x11};  // 2.5.29.17

// DER demands the shortest form. Below 128 the length is one byte; above, a byte with the top bit
// set gives the number of length bytes, which follow with the highest first. 300 is 0x012c: the
// loop stores 2c, 01 and the output is 82 01 2c.
void put_length(Bytes& out, std::size_t n) {
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
        return;
    }
    std::uint8_t tmp[sizeof(std::size_t)];
    int len = 0;
    for (std::size_t v = n; v != 0; v >>= 8) tmp[len++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | len));
    while (len > 0) out.push_back(tmp[--len]);
}

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
    Bytes out;
    out.reserve(content.size() + 4);
    out.push_back(tag);
    put_length(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Literals arrive as a string_view, so their terminating NUL is not encoded.
Bytes tlv(std::uint8_t tag, std::string_view text) {
    return tlv(tag, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// BIT STRING with no unused bits.
Bytes bit_string(std::uint8_t tag, std::span<const std::uint8_t> bits) {
    Bytes content;
    content.reserve(bits.size() + 1);
    // This octet belongs to the content and counts towards its length: a 32-byte key gives 33.
    content.push_back(0x00);
    content.insert(content.end(), bits.begin(), bits.end());
    return tlv(tag, content);
}

// The identifier has no parameters, not even a NULL. It appears both inside the signed part and
// next to the signature, and X.509 requires those two to match.
Bytes ed25519_algorithm() {
    return tlv(kSequence, tlv(kOid, kOidEd25519));
}

// Serves as issuer and as subject, which makes the certificate self-issued.
Bytes device_name() {
    auto attribute =
        tlv(kSequence, concat({tlv(kOid, kOidCommonName), tlv(kUtf8String, DEVICE_CERT_COMMON_NAME)}));
    return tlv(kSequence, tlv(kSet, attribute));
}

Bytes subject_alt_name_extension() {
    // An extension's value is an OCTET STRING holding DER, so the name list is encoded completely
    // before it is wrapped. The critical flag is left out, which means false.
    auto general_names = tlv(kSequence, tlv(kDnsNameTag, DEVICE_CERT_DNS_NAME));
    auto extension =
        tlv(kSequence, concat({tlv(kOid, kOidSubjectAltName), tlv(kOctetString, general_names)}));
    return tlv(kContext3, tlv(kSequence, extension));
}

Bytes tbs_certificate(const identity::PublicKey& public_key) {
    // Versions count from zero, so 2 stands for v3, the version that permits extensions.
    constexpr std::uint8_t v3[] = {0x02};
    return tlv(kSequence,
               concat({
                   tlv(kContext0, tlv(kInteger, v3)),
                   tlv(kInteger, certificate_serial(public_key)),
                   ed25519_algorithm(),
                   device_name(),
                   // 1975-01-01 as UTCTime, 4096-01-01 as GeneralizedTime (RFC 5280).
                   tlv(kSequence,
                       concat({tlv(kUtcTime, "750101000000Z"), tlv(kGeneralizedTime, "40960101000000Z")})),
                   device_name(),
                   tlv(kSequence, concat({ed25519_algorithm(), bit_string(kBitString, public_key)})),
                   subject_alt_name_extension(),
               }));
}

// OneAsymmetricKey v2: version 1, algorithm, OCTET STRING { OCTET STRING seed }, [1] public key.
identity::SecretBytes key_document(const identity::DeviceKey& key) {
    identity::SecretBytes doc;
    // 16 header bytes, 32 of seed, 3 of tag, length and unused bits, and 32 of public key make 83.
    // Reserving them first keeps the buffer from being moved once the seed is in it.
    doc.reserve(83);
    // The lengths are written out for 32-byte keys: 0x51 is the 81 bytes after the first two, and
    // 0x22 covers the inner tag, its length and the 32-byte seed.
    const std::uint8_t head[] = {kSequence,    0x51, kInteger,     0x01, 0x01, kSequence,
                                 0x05,         kOid, 0x03,         0x2b, 0x65, 0x70,
                                 kOctetString, 0x22, kOctetString, 0x20};
    doc.insert(doc.end(), std::begin(head), std::end(head));
    doc.insert(doc.end(), key.seed().begin(), key.seed().end());
    doc.push_back(kPublicKeyTag);
    doc.push_back(0x21);
    doc.push_back(0x00);
    doc.insert(doc.end(), key.public_key().begin(), key.public_key().end());
    return doc;
}

}  // namespace

std::vector<std::uint8_t> serial_from_digest(std::span<const std::uint8_t, 20> digest_prefix) {
    Bytes serial(digest_prefix.begin(), digest_prefix.end());
    // Clearing the top bit keeps the number positive and within 20 bytes. A digest starting 80 00
    // 9c becomes 00 00 9c; the two zeros are dropped, and since 9c would read as negative one zero
    // returns, giving 19 bytes. That zero is needed only after at least one byte was dropped, so
    // 20 is never exceeded.
    serial[0] &= 0x7f;
    std::size_t first = 0;
    while (first + 1 < serial.size() && serial[first] == 0) ++first;
    serial.erase(serial.begin(), serial.begin() + static_cast<std::ptrdiff_t>(first));
    if (serial[0] >= 0x80) serial.insert(serial.begin(), 0x00);
    return serial;
}

std::vector<std::uint8_t> certificate_serial(const identity::PublicKey& public_key) {
    std::uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, public_key.data(), public_key.size());
    return serial_from_digest(std::span<const std::uint8_t, 20>(digest, 20));
}

rt::Result<DeviceCertificate, TlsError> device_certificate(const identity::DeviceKey& key) {
    identity::SecretBytes doc = key_document(key);
    // The header's lengths are constants, so a seed or key of another size would contradict them;
    // the total reveals that.
    if (doc.size() != 83)
        return rt::err(TlsError::key(identity::KeyError::invalid("Schlüsseldokument nicht 83 Byte")));
    Bytes tbs = tbs_certificate(key.public_key());
    const identity::Signature signature = key.sign(tbs);
    // The bytes that were signed go in unchanged, since the signature covers exactly this
    // encoding.
    Bytes cert = tlv(kSequence, concat({tbs, ed25519_algorithm(), bit_string(kBitString, signature)}));
    return DeviceCertificate{std::move(cert), std::move(doc)};
}

rt::Result<identity::PublicKey, TlsError> peer_key_from_certificate(std::span<const std::uint8_t> der) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return rt::err(TlsError::peer_certificate());
    // Frees the certificate on each return from here on; it is set up only after the init
    // succeeded.
    struct Guard {
        gnutls_x509_crt_t c;
        ~Guard() { gnutls_x509_crt_deinit(c); }
    } guard{crt};
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) < 0)
        return rt::err(TlsError::peer_certificate());
    // GnuTLS reports errors as negative values, so a failed query ends here too.
    if (gnutls_x509_crt_get_pk_algorithm(crt, nullptr) != GNUTLS_PK_EDDSA_ED25519)
        return rt::err(TlsError::peer_certificate());
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, &x, &y) < 0) return rt::err(TlsError::peer_certificate());
    identity::PublicKey out{};
    // For Ed25519 the raw key is in x alone. Its size is checked before the copy, and the outcome
    // is kept in a flag so that both buffers are freed before either return.
    const bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == out.size();
    if (ok) std::memcpy(out.data(), x.data, out.size());
    gnutls_free(x.data);
    gnutls_free(y.data);
    if (!ok) return rt::err(TlsError::peer_certificate());
    return out;
}

}  // namespace kestavon::net

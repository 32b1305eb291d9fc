/*
 * Builds certificates from reproducible keys and has them read back by Python's cryptography
 * package and the openssl command, so the encoder is not merely checked against its own parser.
 * Temporary files carry the DER bytes and the Python script to those programs, and run() collects
 * what they print. The remaining tests stay in the process: they pin the serial rule, key
 * extraction and the verdicts of verify_pinned on hand-picked inputs. Running the whole suite
 * needs a shell, openssl and a Python with that package.
 */
#include "net/tls/device_certificate.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "net/tls/pinned_verifier.h"
#include "runtime/hex.h"
#include "support/net/quic_test_bed.h"

namespace kestavon::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of the test's own, removed again when the test ends.
struct TempFile {
    explicit TempFile(std::span<const std::uint8_t> bytes) {
        char tmpl[] = "/tmp/kestavon-cert-XXXXXX";
        const int fd = mkstemp(tmpl);
        // mkstemp replaces the X's inside tmpl itself, so the array must be writable and the path
        // can be copied only after the call.
        path = tmpl;
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("temp file");
        ::close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// Runs cmd through the shell and returns its wait status with stdout and stderr merged. The status
// is not the plain exit code: on Linux an exit with 1 arrives as 256, while 0 still means success.
// If the pipe cannot be opened the status is -1 and the text is empty.
std::pair<int, std::string> run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {-1, out};
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // The loop above reads to end of file first, so the command can finish writing. Closing the
    // pipe earlier could cut its output short or end it with SIGPIPE. pclose then waits for the
    // command and supplies the status.
    return {pclose(p), out};
}

// KESTAVON_PYTHON3 selects another interpreter, which must be able to import cryptography. The
// value goes into a shell command unquoted, so a path with spaces would be split.
std::string python() {
    const char* p = std::getenv("KESTAVON_PYTHON3");
    return p ? p : "/usr/bin/python3";
}

// Checks a certificate and key document with Debian's python3-cryptography,
// an X.509 parser that shares nothing with ours. Prints "ok" or what failed.
const char* kPythonCheck = R"PY(
import sys, datetime, hashlib
from cryptography import x509
from cryptography.x509.oid import NameOID, ExtensionOID
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
doc = open(sys.argv[2], 'rb').read()
pub, seed = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
def check(cond, what):
    if not cond:
        print('FAILED: ' + what); sys.exit(1)
check(cert.version == x509.Version.v3, 'version')
serial = int.from_bytes(hashlib.sha256(pub).digest()[:20], 'big') & ((1 << 159) - 1)
check(cert.serial_number == serial, 'serial %x, want %x' % (cert.serial_number, serial))
for name in (cert.issuer, cert.subject):
    attrs = list(name)
    check(len(attrs) == 1 and attrs[0].oid == NameOID.COMMON_NAME and attrs[0].value == 'KESTAVON Device', 'name')
    check(attrs[0]._type.name == 'UTF8String', 'name encoding ' + attrs[0]._type.name)
check(cert.not_valid_before == datetime.datetime(1975, 1, 1), 'not before')
check(cert.not_valid_after == datetime.datetime(4096, 1, 1), 'not after')
check(len(cert.extensions) == 1, 'one extension')
ext = cert.extensions[0]
check(ext.oid == ExtensionOID.SUBJECT_ALTERNATIVE_NAME and not ext.critical, 'san')
check(ext.value.get_values_for_type(x509.DNSName) == ['kestavon'] and len(list(ext.value)) == 1, 'dns name')
check(cert.signature_algorithm_oid.dotted_string == '1.3.101.112', 'signature algorithm')
raw = cert.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
check(raw == pub, 'public key')
cert.public_key().verify(cert.signature, cert.tbs_certificate_bytes)
# The key document's seed and public key belong together and to the certificate.
check(len(doc) == 83 and doc[16:48] == seed and doc[51:83] == pub, 'key document layout')
derived = ed25519.Ed25519PrivateKey.from_private_bytes(doc[16:48]).public_key()
check(derived.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw) == pub, 'key pair')
print('ok')
)PY";

// Returns void because the ASSERT_ macros leave a function with a plain return. A failed ASSERT_
// therefore ends this helper, but the calling test carries on after the call.
void expect_independent_parsers_agree(const identity::DeviceKey& key) {
    auto cert = device_certificate(key);
    ASSERT_TRUE(cert.ok());
    ASSERT_EQ(cert->key_document_der.size(), 83u);

    // These objects delete their files when they go out of scope, so they must live until the last
    // command that reads them has finished.
    TempFile der(cert->certificate_der);
    TempFile doc(std::span(cert->key_document_der.data(), cert->key_document_der.size()));
    // The range ends before the terminating zero, so the file holds just the script text.
    const Bytes script_bytes(kPythonCheck, kPythonCheck + std::char_traits<char>::length(kPythonCheck));
    TempFile script(script_bytes);
    // The order must match sys.argv in the script: certificate, key document, public key, seed.
    // The last two travel as hex, which needs no shell quoting.
    auto [rc, out] = run(python() + " " + script.path + " " + der.path + " " + doc.path + " " +
                         rt::hex_lower(key.public_key()) + " " + rt::hex_lower(key.seed()));
    EXPECT_EQ(rc, 0) << out;
    // Since stderr is merged in, a warning printed by Python fails this comparison even when the
    // exit status is 0.
    EXPECT_EQ(out, "ok\n");

    auto [orc, text] = run("openssl x509 -inform DER -noout -text -in " + der.path);
    ASSERT_EQ(orc, 0) << text;
    // These strings follow openssl's own layout, including the spaces in "CN = " and the padding
    // in "Jan  1", so a different print format fails here even for a correct certificate. "3
    // (0x2)" is the X.509 version next to its encoded value, which counts from zero.
    for (const char* want :
         {"Version: 3 (0x2)", "Signature Algorithm: ED25519", "Issuer: CN = KESTAVON Device",
          "Subject: CN = KESTAVON Device", "Not Before: Jan  1 00:00:00 1975 GMT",
          "Not After : Jan  1 00:00:00 4096 GMT", "Public Key Algorithm: ED25519",
          "X509v3 Subject Alternative Name: \n                DNS:kestavon"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    for (const char* absent : {"Key Usage", "Basic Constraints", "Key Identifier", "critical"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent;
    // OpenSSL 3.0 reads PKCS#8 v1 only; its generic DER parser shows the v2
    // structure: version 1, the Ed25519 OID, the wrapped seed, the [1] public key.
    auto [prc, asn1] = run("openssl asn1parse -inform DER -in " + doc.path);
    EXPECT_EQ(prc, 0) << asn1;
    // The outer SEQUENCE has a 2-byte header and 81 content bytes, which gives the 83 bytes
    // asserted above. In 0420, 04 is the inner OCTET STRING tag and 20 its length in hex, the 32
    // bytes of the seed.
    for (const char* want : {"0:d=0  hl=2 l=  81 cons: SEQUENCE", "INTEGER           :01",
                             "OBJECT            :ED25519", "OCTET STRING      [HEX DUMP]:0420", "cont [ 1 ]"})
        EXPECT_NE(asn1.find(want), std::string::npos) << want << "\n" << asn1;
}

// Searches for a seed whose public key hashes to a SHA-256 digest starting with `first`. One
// digest in 256 is expected to match, so about 256 keys are tried on average. The loop has no
// other exit, and the same argument finds the same key again on the same platform.
identity::DeviceKey key_with_digest_start(std::uint8_t first) {
    for (std::uint32_t i = 0;; ++i) {
        std::array<std::uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof(i));
        // Gives each wanted first byte its own series of seeds, since the counter occupies just
        // the first four bytes.
        seed[31] = first;
        auto key = identity::DeviceKey::from_seed(seed);
        std::uint8_t digest[32];
        crypto_hash_sha256(digest, key.public_key().data(), 32);
        if (digest[0] == first) return key;
    }
}

TEST(DeviceCertificate, IndependentParsersReadTheFixedFields) {
    expect_independent_parsers_agree(testsupport::key_from_byte(7));
}

TEST(DeviceCertificate, KeysWhoseDigestStartsWithZeroOrHighBitKeepAValidSerial) {
    // Clearing the top bit turns 0x80 into 0x00, so both digests reach the leading-zero case, one
    // directly and one through the masking.
    for (std::uint8_t first : {std::uint8_t{0x00}, std::uint8_t{0x80}}) {
        SCOPED_TRACE(first);
        const auto key = key_with_digest_start(first);
        // Minimal positive DER: no sign byte unless the next byte needs one.
        const Bytes serial = certificate_serial(key.public_key());
        EXPECT_LT(serial[0], 0x80);
        // A first byte of zero is allowed only as a sign byte: 00 90 passes, whereas 00 12 would
        // be one byte longer than DER permits.
        EXPECT_TRUE(serial[0] != 0 || (serial.size() > 1 && serial[1] >= 0x80));
        expect_independent_parsers_agree(key);
    }
}

TEST(DeviceCertificate, SameKeySameBytesOtherKeyOtherBytes) {
    const auto key = testsupport::key_from_byte(1);
    auto a = device_certificate(key);
    // Signs with a copy of the key, so equal bytes show that the result depends on the key's
    // content and not on the object.
    auto b = device_certificate(identity::DeviceKey(key));
    auto c = device_certificate(testsupport::key_from_byte(2));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->certificate_der, b->certificate_der);
    // This form of std::equal takes its length from the first range alone and relies on both
    // documents having the same fixed size.
    EXPECT_TRUE(
        std::equal(a->key_document_der.begin(), a->key_document_der.end(), b->key_document_der.begin()));
    EXPECT_NE(a->certificate_der, c->certificate_der);
    // The dates as the encoding the rules require: UTCTime, then GeneralizedTime.
    const std::string der(a->certificate_der.begin(), a->certificate_der.end());
    // 17 and 18 are the tags of the two time types, 0d and 0f their lengths of 13 and 15
    // characters. UTCTime has a two-digit year, where 75 means 1975; the year 4096 needs the
    // four-digit form. The literal is split after each length because a hex escape would otherwise
    // swallow the digits that follow.
    EXPECT_NE(der.find("\x17\x0d"
                       "750101000000Z\x18\x0f"
                       "40960101000000Z"),
              std::string::npos);
}

TEST(DeviceCertificate, SerialRule) {
    struct Case {
        Bytes digest;  // the first bytes; the rest of the 20 are 0x11
        // Compared as a prefix, so a case lists just the bytes the rule changes, plus the length
        // below.
        Bytes serial_start;
        std::size_t serial_len;
    };
    // Zeros are dropped after the top bit is cleared, and a sign byte is added last. For 80 90 the
    // mask gives 00 90, dropping the zero leaves 19 bytes, and 90 needs a sign byte, which makes
    // 20 again. For 00 00 c5 two zeros go, leaving 18 bytes, and the sign byte before c5 makes 19.
    const Case cases[] = {
        {{0x12}, {0x12}, 20},
        {{0xff}, {0x7f}, 20},              // top bit cleared
        {{0x00, 0x12}, {0x12}, 19},        // leading zero dropped
        {{0x80, 0x12}, {0x12}, 19},        // 0x80 clears to zero, which is dropped
        {{0x80, 0x90}, {0x00, 0x90}, 20},  // the next byte needs the sign byte back
        {{0x00, 0x00, 0xc5}, {0x00, 0xc5}, 19},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 20> digest;
        digest.fill(0x11);
        std::copy(c.digest.begin(), c.digest.end(), digest.begin());
        const Bytes serial = serial_from_digest(digest);
        EXPECT_EQ(serial.size(), c.serial_len) << rt::hex_lower(c.digest);
        EXPECT_TRUE(std::equal(c.serial_start.begin(), c.serial_start.end(), serial.begin())) << rt::hex_lower(serial);
    }
    std::array<std::uint8_t, 20> zeros{};
    // One zero byte has to remain, because a DER INTEGER cannot have empty content.
    EXPECT_EQ(serial_from_digest(zeros), Bytes{0x00});
}

TEST(DeviceCertificate, PeerKeyFromCertificates) {
    const auto key = testsupport::key_from_byte(3);
    auto cert = device_certificate(key);
    ASSERT_TRUE(cert);
    auto read = peer_key_from_certificate(cert->certificate_der);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, key.public_key());

    // Names, dates and the self-signature play no part.
    auto odd = peer_key_from_certificate(testsupport::odd_ed25519_certificate(key, true, true));
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd, key.public_key());

    // Half of the bytes still start with the header of the whole, which announces more content
    // than follows.
    Bytes truncated = cert->certificate_der;
    truncated.resize(truncated.size() / 2);
    // Four different ways to fail share one error kind: a key of another algorithm, a certificate
    // cut short, no input, and 30 00, an empty SEQUENCE that is well-formed DER but holds no
    // certificate fields.
    for (const Bytes& bad : {testsupport::p256_certificate().chain[0], truncated, Bytes{}, Bytes{0x30, 0x00}}) {
        auto r = peer_key_from_certificate(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), TlsError::Kind::PeerCertificate);
    }
}

TEST(PinnedVerifier, JudgesCertificates) {
    using Kind = CertificateRefusal::Kind;
    const auto key = testsupport::key_from_byte(4);
    const auto other = testsupport::key_from_byte(5);
    const Bytes own = device_certificate(key)->certificate_der;
    const Bytes odd = testsupport::odd_ed25519_certificate(key, true, true);
    const Bytes p256 = testsupport::p256_certificate().chain[0];
    const auto chain = testsupport::ed25519_chain(key).chain;
    struct Case {
        const char* name;
        PeerPin pin;
        Bytes end_entity;
        // What the peer sends after the end-entity certificate; a single entry already makes it a
        // chain.
        std::vector<Bytes> rest;
        // Empty when the certificate must be accepted.
        std::optional<Kind> refusal;
    };
    // The chain cases fix the order of the tests. A chain is refused although its first
    // certificate carries the pinned key, and an unreadable one yields General, not BadEncoding,
    // because nothing has been parsed by then.
    const Case cases[] = {
        {"expected key", PeerPin::expected(key.public_key()), own, {}, std::nullopt},
        {"any key", PeerPin::any_ed25519(), own, {}, std::nullopt},
        {"odd fields, expired, bad signature", PeerPin::any_ed25519(), odd, {}, std::nullopt},
        {"other key", PeerPin::expected(other.public_key()), own, {}, Kind::ApplicationVerificationFailure},
        {"p256", PeerPin::any_ed25519(), p256, {}, Kind::BadEncoding},
        {"garbage", PeerPin::any_ed25519(), Bytes{1, 2, 3}, {}, Kind::BadEncoding},
        {"chain with expected leaf",
         PeerPin::expected(key.public_key()),
         chain[0],
         {chain[1]},
         Kind::General},
        {"chain, any key", PeerPin::any_ed25519(), chain[0], {chain[1]}, Kind::General},
        {"unreadable chain", PeerPin::any_ed25519(), Bytes{1}, {Bytes{2}}, Kind::General},
    };
    for (const auto& c : cases) {
        // The spans refer to the byte vectors inside the case, which outlive the call.
        std::vector<std::span<const std::uint8_t>> rest(c.rest.begin(), c.rest.end());
        auto r = verify_pinned(PinnedVerifier(c.pin), c.end_entity, rest);
        EXPECT_EQ(r.ok(), !c.refusal.has_value()) << c.name;
        // A wrong verdict has been reported just above; this guard keeps the detail checks from
        // reading an error or an expected kind that does not exist.
        if (!r.ok() && c.refusal) {
            EXPECT_EQ(r.error().kind, *c.refusal) << c.name;
            if (*c.refusal == Kind::General) {
                // Written out instead of naming CHAIN_REFUSED_TEXT, so a change to that constant
                // shows up as a failure.
                EXPECT_EQ(r.error().text, "Zertifikatsketten werden nicht akzeptiert");
            }
        }
    }
    EXPECT_EQ(PinnedVerifier(PeerPin::any_ed25519()).debug_text(),
              "PinnedVerifier { pin: AnyEd25519, algs: [ed25519] }");
    // rfind limited to position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(PeerPin::expected(testsupport::key_from_byte(0).public_key()).debug_text().rfind("Expected([", 0),
              0u);
}

}  // namespace
}  // namespace kestavon::net

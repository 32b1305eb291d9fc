/*
 * Supplies the test runtime's endpoints along with certificates, keys, TLS configurations and
 * timings for tests. A device key becomes a GnuTLS key, new_cert fills an unsigned certificate
 * around it, the caller signs it, and export_der copies it out before the handles are released.
 * The result goes through tls_from into a TLS configuration, which endpoint_with_tls uses on the
 * accepting side and dial_with on the dialling side. Setup failures throw std::runtime_error,
 * while dial_with hands connection failures back as a NetError so that a test can inspect them.
 */
#include "support/net/quic_test_bed.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>

namespace kestavon::testsupport {

using namespace kestavon::net;
namespace {

// GnuTLS reports errors as negative numbers. Zero and positive values count as success here.
void check(int rv, const char* what) {
    if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::vector<std::uint8_t> export_der(gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), "export certificate");
    std::vector<std::uint8_t> der(out.data, out.data + out.size);
    // GnuTLS allocated this buffer, so it is released with gnutls_free, and only after the vector
    // has copied the bytes.
    gnutls_free(out.data);
    return der;
}

// Returns an unsigned certificate that the caller has to sign and later deinit. Every field is set
// here because the signature covers them all: a field changed after signing would invalidate it.
gnutls_x509_crt_t new_cert(gnutls_x509_privkey_t subject_key, const char* dn, int serial, bool ca,
                           std::time_t from, std::time_t to) {
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), "crt init");
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    // The serial is a single byte, so only 0 to 255 survive the cast; the callers stay between 1
    // and 99.
    const unsigned char s[] = {static_cast<unsigned char>(serial)};
    check(gnutls_x509_crt_set_serial(crt, s, 1), "serial");
    check(gnutls_x509_crt_set_dn(crt, dn, nullptr), "dn");
    check(gnutls_x509_crt_set_activation_time(crt, from), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, to), "expiration");
    check(gnutls_x509_crt_set_key(crt, subject_key), "key");
    // The -1 leaves the path length unlimited. A certificate that is no CA gets no basic
    // constraints extension at all.
    if (ca) check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "constraints");
    return crt;
}

gnutls_x509_privkey_t ed25519_privkey(const identity::DeviceKey& key) {
    gnutls_x509_privkey_t k = nullptr;
    check(gnutls_x509_privkey_init(&k), "privkey init");
    // gnutls_datum_t has no const variant, hence the casts; the import only reads the bytes. An
    // Ed25519 key has no y coordinate, so y is passed as null and the 32-byte seed takes the place
    // of the private scalar.
    gnutls_datum_t x{const_cast<unsigned char*>(key.public_key().data()), 32};
    gnutls_datum_t seed{const_cast<unsigned char*>(key.seed().data()), 32};
    check(gnutls_x509_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &seed),
          "import ed25519");
    return k;
}

}  // namespace

QuicTestBed::QuicTestBed() : runtime_(rt::RuntimeOptions{2, 1}) {}

std::shared_ptr<DeviceEndpoint> QuicTestBed::endpoint(const identity::DeviceKey& key,
                                                      const net::Timings& timings,
                                                      const std::string& bind_address) {
    // Port 0 lets the system pick a free port, so several endpoints and parallel test runs do not
    // collide. loopback_of reads the chosen port back.
    asio::ip::udp::socket socket(io(), asio::ip::udp::endpoint(asio::ip::make_address(bind_address), 0));
    auto ep = make_endpoint(std::move(socket), key, timings);
    if (!ep) throw std::runtime_error(ep.error().message());
    return std::move(*ep);
}

// Differs from endpoint() in that the test supplies the server side's TLS configuration, for
// instance one from tls_from with an odd certificate.
std::shared_ptr<DeviceEndpoint> QuicTestBed::endpoint_with_tls(const identity::DeviceKey& key,
                                                               std::shared_ptr<const TlsConfig> server_tls,
                                                               const net::Timings& timings) {
    asio::ip::udp::socket socket(io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto ep = make_endpoint_with_tls(std::move(socket), key, timings, std::move(server_tls));
    if (!ep) throw std::runtime_error(ep.error().message());
    return std::move(*ep);
}

asio::ip::udp::endpoint loopback_of(const DeviceEndpoint& ep) {
    return {asio::ip::make_address("127.0.0.1"), ep.local_address().port()};
}

net::Timings fast_timings() {
    net::Timings t;
    // Keep-alives come four times per idle period (1,000 ms against 4,000 ms), so a quiet but
    // healthy connection does not run into the idle limit. Raising one value means checking the
    // other.
    t.idle_timeout = std::chrono::milliseconds(4'000);
    t.keep_alive = std::chrono::milliseconds(1'000);
    t.handshake_timeout = std::chrono::milliseconds(3'000);
    t.close_grace = std::chrono::milliseconds(300);
    t.rendezvous_exchange = std::chrono::milliseconds(700);
    t.punch_race = std::chrono::milliseconds(1'500);
    t.relay_reply_wait = std::chrono::milliseconds(120);
    t.relay_bind_total = std::chrono::milliseconds(3'000);
    t.relay_accept = std::chrono::milliseconds(1'500);
    return t;
}

net::Timings short_timings(std::chrono::milliseconds idle, std::chrono::milliseconds keep_alive) {
    net::Timings t;
    t.idle_timeout = idle;
    t.keep_alive = keep_alive;
    // The handshake gets the same limit as idling, so a test that dials a silent peer waits no
    // longer than one that loses its peer.
    t.handshake_timeout = idle;
    return t;
}

OddCertificate p256_certificate() {
    gnutls_x509_privkey_t key = nullptr;
    check(gnutls_x509_privkey_init(&key), "privkey init");
    // For elliptic keys the size argument carries the curve itself, packed by
    // GNUTLS_CURVE_TO_BITS; a plain number would be read as a key size.
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                       0),
          "generate p256");
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_t crt = new_cert(key, "CN=KESTAVON Device", 7, false, now - 3600, now + 86400);
    // Subject and issuer are the same certificate and the key is its own, which makes it
    // self-signed.
    check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign p256");
    OddCertificate out;
    out.chain.push_back(export_der(crt));
    gnutls_datum_t k{};
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_DER, &k), "export key");
    // A filled key_der makes tls_from load this key instead of the device key. The key was
    // generated in this call, so this copy is all that remains of it after the deinit below.
    out.key_der.assign(k.data, k.data + k.size);
    gnutls_free(k.data);
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(key);
    return out;
}

// key_der stays empty in the result, so tls_from has to be given the same device key as `leaf`;
// with another one the private key would not match the certificate.
OddCertificate ed25519_chain(const identity::DeviceKey& leaf) {
    const auto ca_device = identity::DeviceKey::generate();
    gnutls_x509_privkey_t ca_key = ed25519_privkey(ca_device);
    gnutls_x509_privkey_t leaf_key = ed25519_privkey(leaf);
    const std::time_t now = std::time(nullptr);
    gnutls_x509_crt_t ca = new_cert(ca_key, "CN=Authority", 1, true, now - 3600, now + 86400);
    check(gnutls_x509_crt_sign2(ca, ca, ca_key, GNUTLS_DIG_SHA512, 0), "sign ca");
    gnutls_x509_crt_t crt = new_cert(leaf_key, "CN=KESTAVON Device", 2, false, now - 3600, now + 86400);
    // Takes the issuer name from `ca` and signs with the authority's key, so `ca` must already
    // carry its name and key.
    check(gnutls_x509_crt_sign2(crt, ca, ca_key, GNUTLS_DIG_SHA512, 0), "sign leaf");
    OddCertificate out;
    // TLS sends the end entity first and each issuer after the certificate it signed.
    out.chain.push_back(export_der(crt));
    out.chain.push_back(export_der(ca));
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(ca_key);
    gnutls_x509_privkey_deinit(leaf_key);
    return out;
}

std::vector<std::uint8_t> odd_ed25519_certificate(const identity::DeviceKey& key, bool expired,
                                                  bool break_signature) {
    gnutls_x509_privkey_t k = ed25519_privkey(key);
    const std::time_t now = std::time(nullptr);
    // Both validity periods begin two hours ago. The expired one ended an hour ago, the other
    // lasts an hour more: with now = 10,000 they are 2,800 to 6,400 and 2,800 to 13,600.
    gnutls_x509_crt_t crt =
        expired ? new_cert(k, "CN=Somebody Else,O=Elsewhere", 99, false, now - 7200, now - 3600)
                : new_cert(k, "CN=Somebody Else,O=Elsewhere", 99, false, now - 7200, now + 3600);
    check(gnutls_x509_crt_sign2(crt, crt, k, GNUTLS_DIG_SHA512, 0), "sign odd");
    auto der = export_der(crt);
    // The signature is the last element of a DER certificate, so flipping one bit of the final
    // byte damages only the signature. All lengths stay right and the certificate still parses.
    if (break_signature) der.back() ^= 0x01;
    gnutls_x509_crt_deinit(crt);
    gnutls_x509_privkey_deinit(k);
    return der;
}

std::shared_ptr<const TlsConfig> tls_from(TlsConfig::Role role, const OddCertificate& cert,
                                          const identity::DeviceKey& device, PeerPin pin, std::string alpn,
                                          std::string priority) {
    TlsConfig::Parts parts;
    parts.role = role;
    parts.chain = cert.chain;
    // An empty chain leaves parts.key unset, which describes a side that presents no certificate.
    if (!cert.chain.empty()) {
        auto key = cert.key_der.empty() ? TlsPrivateKey::from_device_key(device)
                                        : TlsPrivateKey::from_der(cert.key_der);
        if (!key) throw std::runtime_error(key.error().message());
        parts.key.emplace(std::move(*key));
    }
    parts.pin = std::move(pin);
    parts.alpn.assign(alpn.begin(), alpn.end());
    parts.priority = std::move(priority);
    auto cfg = TlsConfig::build(std::move(parts));
    if (!cfg) throw std::runtime_error(cfg.error().message());
    return std::move(*cfg);
}

// `from` is taken by value, so the endpoint lives until the handshake has ended. server_name is a
// bare pointer and the coroutine starts only when awaited, so the string has to live at least
// until then.
asio::awaitable<rt::Result<PeerConnection, NetError>> dial_with(std::shared_ptr<DeviceEndpoint> from,
                                                                asio::ip::udp::endpoint to,
                                                                std::shared_ptr<const TlsConfig> tls,
                                                                const char* server_name) {
    auto conn = from->connect(to, std::move(tls), server_name);
    // A failed connect and a failed handshake become different errors, so a test can tell at which
    // step the dial ended.
    if (!conn) co_return rt::err(NetError::connect(std::move(conn).error()));
    auto hs = co_await (*conn)->handshake();
    if (!hs) co_return rt::err(NetError::handshake_failed(std::move(hs).error()));
    co_return peer_identity(std::move(*conn));
}

identity::DeviceKey key_from_byte(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    // The same byte gives the same key on each run: 5 yields a seed of 32 bytes of value 5.
    seed.fill(b);
    return identity::DeviceKey::from_seed(seed);
}

}  // namespace kestavon::testsupport

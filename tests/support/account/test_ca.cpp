/*
 * Builds a two-link certificate chain in memory and hands it out as PEM text. The authority is
 * made first and signs itself; its private key then signs the server certificate and is dropped
 * when the function returns, so no further certificate can be issued under it. GnuTLS handles live
 * in small owners that free them on scope exit, and failures surface as exceptions carrying the
 * name of the step.
 */
#include "support/account/test_ca.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace kestavon::testsupport {
namespace {

// GnuTLS reports errors as negative codes; zero and positive results pass.
void check(int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

// Owns one freshly generated private key. Copying is deleted because two owners would free the
// same handle.
struct Key {
    gnutls_x509_privkey_t k = nullptr;
    Key() {
        check(gnutls_x509_privkey_init(&k), "privkey_init");
        check(gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              "privkey_generate");
    }
    ~Key() { gnutls_x509_privkey_deinit(k); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
};

struct Cert {
    gnutls_x509_crt_t c = nullptr;
    Cert() { check(gnutls_x509_crt_init(&c), "crt_init"); }
    ~Cert() { gnutls_x509_crt_deinit(c); }
    Cert(const Cert&) = delete;
    Cert& operator=(const Cert&) = delete;
};

// Takes over a buffer GnuTLS allocated: copies it by its size, then releases it with the library's
// own gnutls_free.
std::string take(gnutls_datum_t d) {
    std::string s(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    return s;
}

std::string pem_of(const Cert& cert) {
    gnutls_datum_t d{};
    check(gnutls_x509_crt_export2(cert.c, GNUTLS_X509_FMT_PEM, &d), "crt_export");
    return take(d);
}

std::string pem_of(const Key& key) {
    gnutls_datum_t d{};
    check(gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &d), "privkey_export");
    return take(d);
}

// Sets what both certificates share. It has to run before signing, because the signature covers
// these fields.
void fill_common(const Cert& cert, const Key& key, const char* common_name, unsigned char serial_tag) {
    check(gnutls_x509_crt_set_version(cert.c, 3), "set_version");
    unsigned char serial[16];
    check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "rnd");
    // The two callers pass different tags, so the serials of one chain differ whatever random
    // bytes follow.
    serial[0] = serial_tag;  // positive, and never zero
    check(gnutls_x509_crt_set_serial(cert.c, serial, sizeof serial), "set_serial");
    const std::time_t now = std::time(nullptr);
    check(gnutls_x509_crt_set_activation_time(cert.c, now - 3600), "set_activation_time");
    check(gnutls_x509_crt_set_expiration_time(cert.c, now + 86400), "set_expiration_time");
    check(gnutls_x509_crt_set_dn_by_oid(cert.c, GNUTLS_OID_X520_COMMON_NAME, 0, common_name,
                                        static_cast<unsigned>(std::char_traits<char>::length(common_name))),
          "set_dn");
    check(gnutls_x509_crt_set_key(cert.c, key.k), "set_key");
    unsigned char id[64];
    // In and out: the capacity of 64 goes in, and the 20 bytes of a SHA-1 identifier come back.
    std::size_t id_size = sizeof id;
    check(gnutls_x509_crt_get_key_id(cert.c, GNUTLS_KEYID_USE_SHA1, id, &id_size), "get_key_id");
    check(gnutls_x509_crt_set_subject_key_id(cert.c, id, id_size), "set_subject_key_id");
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ipv4) {
    Key ca_key;
    Cert ca;
    fill_common(ca, ca_key, "KESTAVON Test CA", 0x01);
    // 1 marks an authority; -1 leaves the chain length below it unlimited.
    check(gnutls_x509_crt_set_basic_constraints(ca.c, 1, -1), "ca basic_constraints");
    check(gnutls_x509_crt_set_key_usage(ca.c, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "ca key_usage");
    // The certificate is its own issuer, which makes it the root.
    check(gnutls_x509_crt_sign2(ca.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "ca sign");

    Key server_key;
    Cert server;
    // The common name is the first DNS name, or "localhost" when the list is empty.
    fill_common(server, server_key, dns_names.empty() ? "localhost" : dns_names.front().c_str(), 0x02);
    check(gnutls_x509_crt_set_basic_constraints(server.c, 0, -1), "server basic_constraints");
    check(gnutls_x509_crt_set_key_usage(server.c, GNUTLS_KEY_DIGITAL_SIGNATURE), "server key_usage");
    check(gnutls_x509_crt_set_key_purpose_oid(server.c, GNUTLS_KP_TLS_WWW_SERVER, 0), "server key_purpose");
    // GNUTLS_FSAN_APPEND adds to the names already set; without it a later name would replace the
    // earlier ones.
    for (const auto& name : dns_names) {
        check(gnutls_x509_crt_set_subject_alt_name(server.c, GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
              "san dns");
    }
    for (const auto& ip : ipv4) {
        in_addr a{};
        if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::runtime_error("not an IPv4 address: " + ip);
        check(gnutls_x509_crt_set_subject_alt_name(server.c, GNUTLS_SAN_IPADDRESS, &a, sizeof a, GNUTLS_FSAN_APPEND),
              "san ip");
    }
    unsigned char ca_id[64];
    std::size_t ca_id_size = sizeof ca_id;
    // Copies the authority's subject key identifier, set in fill_common, so a verifier can match
    // the server certificate to its issuer.
    check(gnutls_x509_crt_get_subject_key_id(ca.c, ca_id, &ca_id_size, nullptr), "ca key id");
    check(gnutls_x509_crt_set_authority_key_id(server.c, ca_id, ca_id_size), "authority_key_id");
    check(gnutls_x509_crt_sign2(server.c, ca.c, ca_key.k, GNUTLS_DIG_SHA256, 0), "server sign");

    return TestCertificates{pem_of(ca), TlsIdentity{pem_of(server), pem_of(server_key)}};
}

void write_pem(const std::filesystem::path& path, const std::string& pem) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pem;
    // A path that could not be opened is caught here too, as the stream is already in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kestavon::testsupport

/*
 * Turns a device key and a pin into a TLS configuration, and the configuration into GnuTLS
 * sessions for QUIC. Both role functions go through device_config, which gathers the parts, and
 * TlsConfig::build, which loads them into GnuTLS credentials and a parsed priority. new_session
 * then attaches these to each session it makes. The credentials are shared and not copied, so a
 * configuration must outlive its sessions. During the handshake, judge_peer_certificates can
 * translate the pinned verdict into a GnuTLS result.
 */
#include "net/tls/tls_config.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <fmt/format.h>

#include "net/tls/device_certificate.h"

namespace kestavon::net {
namespace {

// A DNS host name as the server name extension carries it: dot-separated
// labels of letters, digits and inner hyphens, 1 to 63 characters each, 253
// in all. Address literals are not host names.
bool is_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // A dotted IPv4 literal passes the label checks, so this flag is what refuses it, along with
    // plain numbers such as "123". IPv6 literals already fail on their colons.
    bool all_digits_and_dots = true;
    char prev = '.';
    for (char c : name) {
        if (c == '.') {
            // Refuses "a..b", where the second dot finds an empty label, and "a-.b", where a label
            // ends in a hyphen.
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else {
            const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            if (!alnum && c != '-') return false;
            if (c == '-' && label == 0) return false;
            if (++label > 63) return false;
            if (!(c >= '0' && c <= '9')) all_digits_and_dots = false;
        }
        prev = c;
    }
    // The last label has no dot after it and is checked here. "a." fails because the label after
    // the dot is empty.
    return label > 0 && prev != '-' && !all_digits_and_dots;
}

std::string gnutls_text(int rv) {
    return fmt::format("{} ({})", gnutls_strerror(rv), rv);
}

// Borrows the bytes without copying, so they must outlive the datum's use. The cast is needed
// because gnutls_datum_t has no const form; pass the result only to calls that read it.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

rt::Result<std::shared_ptr<const TlsConfig>, TlsError> device_config(TlsConfig::Role role,
                                                                     const identity::DeviceKey& key,
                                                                     PeerPin pin,
                                                                     std::span<const std::uint8_t> alpn) {
    auto cert = device_certificate(key);
    if (!cert) return rt::err(std::move(cert).error());
    auto private_key = TlsPrivateKey::from_device_key(key);
    if (!private_key) return rt::err(std::move(private_key).error());
    TlsConfig::Parts parts;
    parts.role = role;
    // Only the certificate is taken from `cert`. The private key was imported straight from the
    // device key, so the key document is not used here.
    parts.chain.push_back(std::move(cert->certificate_der));
    parts.key.emplace(std::move(*private_key));
    parts.pin = std::move(pin);
    parts.alpn.assign(alpn.begin(), alpn.end());
    return TlsConfig::build(std::move(parts));
}

}  // namespace

rt::Result<TlsPrivateKey, TlsError> TlsPrivateKey::from_device_key(const identity::DeviceKey& key) {
    gnutls_privkey_t k = nullptr;
    int rv = gnutls_privkey_init(&k);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    // Wrapped before the import, so a failing import still releases the handle through the
    // destructor.
    TlsPrivateKey out(k);
    const gnutls_datum_t x = datum(key.public_key());
    const gnutls_datum_t seed = datum(key.seed());
    // An Ed25519 public key is a single value, passed as x, so y is null. The seed takes the place
    // of the private scalar.
    rv = gnutls_privkey_import_ecc_raw(k, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &seed);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    return out;
}

rt::Result<TlsPrivateKey, TlsError> TlsPrivateKey::from_der(std::span<const std::uint8_t> der) {
    gnutls_privkey_t k = nullptr;
    int rv = gnutls_privkey_init(&k);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    TlsPrivateKey out(k);
    const gnutls_datum_t d = datum(der);
    rv = gnutls_privkey_import_x509_raw(k, &d, GNUTLS_X509_FMT_DER, nullptr, 0);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    return out;
}

TlsPrivateKey& TlsPrivateKey::operator=(TlsPrivateKey&& o) noexcept {
    // Without this test a self-move would free the key and then lose the handle.
    if (this != &o) {
        if (key_) gnutls_privkey_deinit(key_);
        key_ = o.key_;
        o.key_ = nullptr;
    }
    return *this;
}

TlsPrivateKey::~TlsPrivateKey() {
    if (key_) gnutls_privkey_deinit(key_);
}

rt::Result<std::shared_ptr<const TlsConfig>, TlsError> TlsConfig::build(Parts parts) {
    // The constructor is private, which rules out make_shared. From here an early return destroys
    // cfg, and its destructor frees whichever of the two handles has been set.
    std::shared_ptr<TlsConfig> cfg(new TlsConfig(parts.role, std::move(parts.pin)));
    cfg->alpn_ = std::move(parts.alpn);
    int rv = gnutls_certificate_allocate_credentials(&cfg->creds_);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    // The credentials take a certificate only together with its key; if either is missing they
    // stay empty.
    if (!parts.chain.empty() && parts.key) {
        // Certificates go in as DER, never as freshly built certificate
        // objects: GnuTLS silently cut such a chain down to its first entry.
        std::vector<gnutls_pcert_st> pcerts(parts.chain.size());
        // Counts the entries that were imported completely. If index 2 fails, entries 0 and 1 are
        // released and the failed one is left alone.
        std::size_t imported = 0;
        for (; imported < parts.chain.size(); ++imported) {
            const gnutls_datum_t d = datum(parts.chain[imported]);
            rv = gnutls_pcert_import_x509_raw(&pcerts[imported], &d, GNUTLS_X509_FMT_DER, 0);
            if (rv < 0) break;
        }
        if (rv < 0) {
            for (std::size_t i = 0; i < imported; ++i) gnutls_pcert_deinit(&pcerts[i]);
            return rt::err(TlsError::config(gnutls_text(rv)));
        }
        // Ownership leaves the wrapper before the call, otherwise its destructor would free a key
        // the credentials now hold. In return, the failure path below has to free the key itself.
        gnutls_privkey_t key = parts.key->release();
        // On success the credentials own the certificates and the key.
        rv = gnutls_certificate_set_key(cfg->creds_, nullptr, 0, pcerts.data(),
                                        static_cast<int>(pcerts.size()), key);
        if (rv < 0) {
            for (auto& p : pcerts) gnutls_pcert_deinit(&p);
            gnutls_privkey_deinit(key);
            return rt::err(TlsError::config(gnutls_text(rv)));
        }
    }
    const char* err_pos = nullptr;
    rv = gnutls_priority_init2(&cfg->priority_, parts.priority.c_str(), &err_pos, 0);
    if (rv < 0) return rt::err(TlsError::config(gnutls_text(rv)));
    return std::shared_ptr<const TlsConfig>(std::move(cfg));
}

TlsConfig::~TlsConfig() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (creds_) gnutls_certificate_free_credentials(creds_);
}

// The caller owns the returned session and must deinit it. The configuration is only read, so one
// can serve many connections.
rt::Result<gnutls_session_t, TlsConfig::SessionFailure> TlsConfig::new_session(
    ngtcp2_crypto_conn_ref* conn_ref, gnutls_certificate_verify_function* verify, const char* server_name) const {
    const bool server = role_ == Role::Server;
    using Failure = SessionFailure;
    // Checked before a session exists, so this return has nothing to free. A server ignores the
    // name.
    if (!server && server_name != nullptr && !is_host_name(server_name))
        return rt::err(Failure{Failure::Kind::ServerName, server_name});
    gnutls_session_t s = nullptr;
    // Without tickets no session can be resumed. The last flag drops the EndOfEarlyData message,
    // which QUIC does not use.
    int rv = gnutls_init(
        &s, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv < 0) return rt::err(Failure{Failure::Kind::Setup, gnutls_text(rv)});
    // Once gnutls_init has succeeded, failures must leave through here or the session leaks. For
    // ServerName the text is the name itself, so that kind may be used only where server_name is
    // not null.
    auto fail = [&](int code, Failure::Kind kind = Failure::Kind::Setup) {
        gnutls_deinit(s);
        return rt::err(Failure{kind, kind == Failure::Kind::ServerName ? server_name : gnutls_text(code)});
    };
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                : ngtcp2_crypto_gnutls_configure_client_session(s);
    // The ngtcp2 helper does not return a GnuTLS code, so a general one supplies the text.
    if (rv != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
    // ngtcp2's callbacks find the connection through this pointer, so conn_ref must stay valid as
    // long as the session is in use.
    gnutls_session_set_ptr(s, conn_ref);
    if ((rv = gnutls_priority_set(s, priority_)) < 0) return fail(rv);
    if ((rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds_)) < 0) return fail(rv);
    // A GnuTLS server does not ask for a certificate by default; REQUIRE also makes the handshake
    // fail if the client sends none.
    if (server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
    gnutls_session_set_verify_function(s, verify);
    if (!alpn_.empty()) {
        const gnutls_datum_t proto = datum(alpn_);
        // The protocol goes in as bare bytes without a length prefix. MANDATORY ends the handshake
        // when the peer shares no protocol, instead of continuing without one.
        if ((rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return fail(rv);
    }
    if (!server && server_name != nullptr) {
        rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, server_name,
                                    std::char_traits<char>::length(server_name));
        if (rv < 0) return fail(rv, Failure::Kind::ServerName);
    }
    return s;
}

rt::Result<std::shared_ptr<const TlsConfig>, TlsError> server_tls_config(const identity::DeviceKey& key) {
    return device_config(
        TlsConfig::Role::Server, key, PeerPin::any_ed25519(),
        std::span(reinterpret_cast<const std::uint8_t*>(KESTAVON_ALPN.data()), KESTAVON_ALPN.size()));
}

rt::Result<std::shared_ptr<const TlsConfig>, TlsError> client_tls_config(const identity::DeviceKey& key,
                                                                         PeerPin pin,
                                                                         std::span<const std::uint8_t> alpn) {
    return device_config(TlsConfig::Role::Client, key, std::move(pin), alpn);
}

std::vector<std::vector<std::uint8_t>> peer_certificates(gnutls_session_t session) {
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    std::vector<std::vector<std::uint8_t>> out;
    if (list == nullptr) return out;
    out.reserve(n);
    // Copies the bytes because the list belongs to the session, so the result stays usable after
    // the session is gone.
    for (unsigned i = 0; i < n; ++i) out.emplace_back(list[i].data, list[i].data + list[i].size);
    return out;
}

int judge_peer_certificates(gnutls_session_t session, const PinnedVerifier& verifier, std::string& refusal) {
    unsigned n = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &n);
    if (list == nullptr || n == 0) {
        refusal = "peer sent no certificate";
        return GNUTLS_E_NO_CERTIFICATE_FOUND;
    }
    std::vector<std::span<const std::uint8_t>> rest;
    // Starts at 1 because entry 0 is the end entity. With one certificate `rest` stays empty,
    // which verify_pinned requires. The spans point into the session's memory and are used only
    // during this call.
    for (unsigned i = 1; i < n; ++i) rest.emplace_back(list[i].data, list[i].size);
    auto verdict = verify_pinned(verifier, std::span(list[0].data, list[0].size), rest);
    if (verdict) return 0;
    refusal = verdict.error().text;
    // The three refusal kinds share this code, so `refusal` is what tells them apart. On
    // acceptance it keeps its earlier content.
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

}  // namespace kestavon::net

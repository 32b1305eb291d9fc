#pragma once
// The TLS side of QUIC connections: TLS 1.3 only, the ed25519 signature scheme
// only, a mandatory client certificate, one application protocol, no session
// resumption and no early data. One configuration per endpoint for accepting,
// one per dial for dialling; each holds the certificate, key, pin and protocol
// of its role and makes the TLS session of every connection it serves.

#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "identity/device_key.h"
#include "net/base/net_error.h"
#include "net/tls/pinned_verifier.h"
#include "runtime/result.h"

struct ngtcp2_crypto_conn_ref;

namespace kestavon::net {

// TLS 1.3; AES-GCM and ChaCha20 suites (TLS_AES_128_GCM_SHA256 always present,
// QUIC's Initial packets need it); X25519/P-256; ed25519 signatures only; no
// middlebox compatibility records (QUIC forbids them).
inline constexpr const char* TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

inline constexpr std::string_view KESTAVON_ALPN = "kestavon/1";
inline constexpr const char* KESTAVON_SERVER_NAME = "kestavon";

// A private key in the TLS implementation's form.
class TlsPrivateKey {
public:
    static rt::Result<TlsPrivateKey, TlsError> from_device_key(const identity::DeviceKey& key);
    // A DER key document (PKCS#8, or the algorithm's own form), for keys that
    // are no device keys (tests build such peers).
    static rt::Result<TlsPrivateKey, TlsError> from_der(std::span<const std::uint8_t> der);

    TlsPrivateKey(TlsPrivateKey&& o) noexcept : key_(o.key_) { o.key_ = nullptr; }
    TlsPrivateKey& operator=(TlsPrivateKey&& o) noexcept;
    TlsPrivateKey(const TlsPrivateKey&) = delete;
    ~TlsPrivateKey();

    gnutls_privkey_t release() {
        auto k = key_;
        key_ = nullptr;
        return k;
    }

private:
    explicit TlsPrivateKey(gnutls_privkey_t k) : key_(k) {}
    gnutls_privkey_t key_;
};

class TlsConfig {
public:
    enum class Role { Server, Client };

    // Everything explicit, for device configurations and for the odd peers of
    // tests: `chain` is sent as given (empty: no certificate at all).
    struct Parts {
        Role role = Role::Client;
        std::vector<std::vector<std::uint8_t>> chain;
        std::optional<TlsPrivateKey> key;
        PeerPin pin = PeerPin::any_ed25519();
        std::vector<std::uint8_t> alpn;
        std::string priority = TLS_PRIORITY;
    };
    static rt::Result<std::shared_ptr<const TlsConfig>, TlsError> build(Parts parts);

    ~TlsConfig();
    TlsConfig(const TlsConfig&) = delete;
    TlsConfig& operator=(const TlsConfig&) = delete;

    Role role() const { return role_; }
    const PinnedVerifier& verifier() const { return verifier_; }
    std::span<const std::uint8_t> alpn() const { return alpn_; }

    // Why a session could not be made: the server name was refused (a
    // client's name must be a DNS host name), or the TLS implementation
    // failed to set the session up (its error text).
    struct SessionFailure {
        enum class Kind { ServerName, Setup };
        Kind kind;
        std::string text;
    };

    // A TLS session for one QUIC connection. `conn_ref` becomes the session
    // pointer the QUIC crypto layer expects; `verify` judges the peer's
    // certificates; a client sends `server_name` (none when null).
    rt::Result<gnutls_session_t, SessionFailure> new_session(ngtcp2_crypto_conn_ref* conn_ref,
                                                             gnutls_certificate_verify_function* verify,
                                                             const char* server_name) const;

private:
    TlsConfig(Role role, PeerPin pin) : role_(role), verifier_(std::move(pin)) {}
    Role role_;
    PinnedVerifier verifier_;
    std::vector<std::uint8_t> alpn_;
    gnutls_certificate_credentials_t creds_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
};

// The accepting side of an endpoint: the device certificate, any Ed25519
// client certificate required, "kestavon/1".
rt::Result<std::shared_ptr<const TlsConfig>, TlsError> server_tls_config(const identity::DeviceKey& key);

// One dial: the device certificate as client certificate, the server's
// certificate checked against `pin`, `alpn` as the only protocol.
rt::Result<std::shared_ptr<const TlsConfig>, TlsError> client_tls_config(const identity::DeviceKey& key,
                                                                         PeerPin pin,
                                                                         std::span<const std::uint8_t> alpn);

// The peer's certificates as the TLS session holds them (DER, end entity first).
std::vector<std::vector<std::uint8_t>> peer_certificates(gnutls_session_t session);

// Runs verify_pinned on what the peer sent; GnuTLS verify-function semantics
// (0 accepts). Stores the refusal's text in `refusal`.
int judge_peer_certificates(gnutls_session_t session, const PinnedVerifier& verifier, std::string& refusal);

}  // namespace kestavon::net

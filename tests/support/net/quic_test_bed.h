#pragma once
// Real QUIC on loopback for the tests: a runtime on two threads, endpoints on
// random ports, timings shrunk for tests that wait on them, and certificates
// of the kinds no device makes.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "net/base/timings.h"
#include "net/connect/peer_connection.h"
#include "net/quic/endpoint.h"
#include "net/tls/tls_config.h"
#include "runtime/runtime.h"
#include "support/general/run.h"

namespace kestavon::testsupport {

class QuicTestBed {
public:
    QuicTestBed();

    rt::Runtime& runtime() { return runtime_; }
    asio::any_io_executor executor() { return runtime_.executor(); }
    asio::io_context& io() { return runtime_.io_context(); }

    // An endpoint on 127.0.0.1 (or the given address), random port.
    std::shared_ptr<net::DeviceEndpoint> endpoint(const identity::DeviceKey& key,
                                                  const net::Timings& timings = {},
                                                  const std::string& bind_address = "127.0.0.1");
    std::shared_ptr<net::DeviceEndpoint> endpoint_with_tls(const identity::DeviceKey& key,
                                                           std::shared_ptr<const net::TlsConfig> server_tls,
                                                           const net::Timings& timings = {});

    // Runs `task` on the runtime and returns its value; throws when it has not
    // ended within `limit` (it is cancelled then) or ended with an exception.
    template <class Task>
    auto run(Task task, std::chrono::milliseconds limit = kTestBound) {
        return testsupport::run(runtime_, std::move(task), limit);
    }

private:
    rt::Runtime runtime_;
};

// Every limit the connectivity tests may wait on, shrunk so that nothing
// waits for the real 12 s or 15 s.
net::Timings fast_timings();
// Timings with the transport's limits shrunk for tests that wait on them.
net::Timings short_timings(std::chrono::milliseconds idle, std::chrono::milliseconds keep_alive);

inline asio::ip::udp::endpoint loopback(unsigned short port) {
    return {asio::ip::make_address("127.0.0.1"), port};
}

// The loopback address of an endpoint bound to 127.0.0.1 or 0.0.0.0.
asio::ip::udp::endpoint loopback_of(const net::DeviceEndpoint& ep);

// Certificates no device makes.
struct OddCertificate {
    std::vector<std::vector<std::uint8_t>> chain;  // DER, end entity first
    std::vector<std::uint8_t> key_der;             // empty: use the device key
};
OddCertificate p256_certificate();
// The device key's own certificate issued by a separate Ed25519 authority,
// sent together with the authority's certificate.
OddCertificate ed25519_chain(const identity::DeviceKey& leaf);
// A self-signed Ed25519 certificate with unusual fields: another name, an
// expired validity, a bad self-signature.
std::vector<std::uint8_t> odd_ed25519_certificate(const identity::DeviceKey& key, bool expired,
                                                  bool break_signature);

// A TLS configuration of the given role from explicit parts.
std::shared_ptr<const net::TlsConfig> tls_from(net::TlsConfig::Role role, const OddCertificate& cert,
                                               const identity::DeviceKey& device, net::PeerPin pin,
                                               std::string alpn, std::string priority = net::TLS_PRIORITY);

// Dials with a client TLS configuration of the test's own.
asio::awaitable<rt::Result<net::PeerConnection, net::NetError>> dial_with(
    std::shared_ptr<net::DeviceEndpoint> from, asio::ip::udp::endpoint to,
    std::shared_ptr<const net::TlsConfig> tls, const char* server_name = net::KESTAVON_SERVER_NAME);

identity::DeviceKey key_from_byte(std::uint8_t b);

}  // namespace kestavon::testsupport

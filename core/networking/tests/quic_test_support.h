#pragma once
// Real QUIC on loopback for the tests: an io_context on two threads, endpoints
// on random ports, and certificates of the kinds no device makes.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "identity/device_key.h"
#include "networking/endpoint.h"
#include "networking/peer_connection.h"
#include "networking/quic_endpoint_core.h"
#include "networking/tls_config.h"
#include "runtime/timings.h"
#include "runtime/tests/boxed.h"

namespace kestavon::net::testing {

class QuicTestBed {
public:
    QuicTestBed();
    ~QuicTestBed();

    asio::io_context& io() { return io_; }

    // An endpoint on 127.0.0.1 (or the given address), random port.
    std::shared_ptr<DeviceEndpoint> endpoint(const identity::DeviceKey& key, const rt::Timings& timings = {},
                                             const std::string& bind_address = "127.0.0.1");
    std::shared_ptr<DeviceEndpoint> endpoint_with_tls(const identity::DeviceKey& key,
                                                      std::shared_ptr<const TlsConfig> server_tls,
                                                      const rt::Timings& timings = {});

    // Runs a coroutine on the io_context and waits for it; throws when it
    // takes longer than `limit`.
    template <class T>
    T run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if constexpr (std::is_void_v<T>) {
            auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
            if (f.wait_for(limit) != std::future_status::ready)
                throw std::runtime_error("test task did not finish in time");
            f.get();
        } else {
            // co_spawn wants a default-constructible result; results need not be.
            auto f = asio::co_spawn(io_, rt::testing::boxed(std::move(task)), asio::use_future);
            if (f.wait_for(limit) != std::future_status::ready)
                throw std::runtime_error("test task did not finish in time");
            return std::move(*f.get());
        }
    }

private:
    asio::io_context io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// The loopback address of an endpoint bound to 127.0.0.1 or 0.0.0.0.
asio::ip::udp::endpoint loopback_of(const DeviceEndpoint& ep);

// Timings with the transport's limits shrunk for tests that wait on them.
rt::Timings short_timings(std::chrono::milliseconds idle, std::chrono::milliseconds keep_alive);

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
std::shared_ptr<const TlsConfig> tls_from(TlsConfig::Role role, const OddCertificate& cert,
                                          const identity::DeviceKey& device, PeerPin pin, std::string alpn,
                                          std::string priority = TLS_PRIORITY);

// Dials with a client TLS configuration of the test's own.
asio::awaitable<rt::Result<PeerConnection, NetError>> dial_with(
    std::shared_ptr<DeviceEndpoint> from, asio::ip::udp::endpoint to, std::shared_ptr<const TlsConfig> tls,
    const char* server_name = KESTAVON_SERVER_NAME);

identity::DeviceKey key_from_byte(std::uint8_t b);

}  // namespace kestavon::net::testing

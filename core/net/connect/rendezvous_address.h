#pragma once
// Where the rendezvous server is, as the user configured it: an address
// literal, or a host name with a port. A host name is resolved each time the
// client dials, not when the program starts: at login the network is often
// not up yet, and a name that does not resolve now must not stop the device;
// the rendezvous loop reports it offline and tries again.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "identity/public_key.h"
#include "net/base/net_error.h"
#include "runtime/result.h"

namespace kestavon::net {

class RendezvousAddress {
public:
    // An address already known; no resolution.
    RendezvousAddress(asio::ip::udp::endpoint literal);  // NOLINT: implicit on purpose

    // "a.b.c.d:port", "[v6]:port" or "host:port" after trimming blanks (the
    // port 1 to 65535, the host made of letters, digits, '-', '_' and '.').
    // The error text names the trimmed address: "Rendezvous-Adresse „{}“
    // ungültig (erwartet Host:Port)".
    static rt::Result<RendezvousAddress, std::string> parse(std::string_view text);

    // The configured text, trimmed (for a literal: its usual text form).
    const std::string& text() const { return text_; }
    const std::optional<asio::ip::udp::endpoint>& literal() const { return literal_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    RendezvousAddress(std::string text, std::string host, std::uint16_t port)
        : text_(std::move(text)), host_(std::move(host)), port_(port) {}

    std::string text_;
    std::optional<asio::ip::udp::endpoint> literal_;
    std::string host_;
    std::uint16_t port_ = 0;
};

// The rendezvous server as the core is configured with it.
struct RendezvousConfig {
    RendezvousAddress address;
    identity::PublicKey key{};
};

// The server's public key from its hexadecimal text (both cases, blanks
// around it trimmed): exactly 32 bytes, else none.
std::optional<identity::PublicKey> parse_server_key(std::string_view hex);

// The literal itself, or the system resolver's answers for the host ordered
// IPv4 first (the resolver's order kept within each family), the first taken.
// Failures: NetError Rendezvous "Adresse „{}“ nicht auflösbar: {resolver's
// text}", or "Adresse „{}“ nicht auflösbar" when nothing came back. The wait
// is the system resolver's own.
asio::awaitable<rt::Result<asio::ip::udp::endpoint, NetError>> resolve_rendezvous_address(
    RendezvousAddress address);

}  // namespace kestavon::net

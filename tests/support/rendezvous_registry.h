#pragma once
// The rendezvous server's bookkeeping without I/O: it assigns device IDs,
// keeps who is announced and under which observed address, and turns a
// connect request into the two offers of a pairing. The QUIC server around it
// (rendezvous_server.h) feeds it requests and carries its answers.
//
// Thread-safe: one mutex, held for one call.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "protocol/messages.h"

namespace kestavon::testsupport {

struct RendezvousOptions {
    // The eight leading digits of the first device ID handed out; the ninth
    // is the Luhn check digit. Later IDs count up from there.
    std::uint64_t first_id_payload = 10'000'000;
    // How far ahead of the connect request both sides are told to punch.
    std::chrono::milliseconds punch_delay{500};
    // When set, every offer carries a relay token for this relay address.
    std::optional<std::string> relay_addr;
    std::chrono::milliseconds token_lifetime{60'000};
};

// A device ID with its Luhn check digit appended to the eight-digit payload.
std::uint64_t device_id_from_payload(std::uint64_t payload);

// The bytes a relay token's signature covers: the token without its
// signature, encoded.
std::vector<std::uint8_t> token_signing_bytes(const protocol::RelayToken& token);

class RendezvousRegistry {
public:
    RendezvousRegistry(RendezvousOptions options, identity::DeviceKey server_key);

    // A fresh device ID, bound to the registering key.
    protocol::RendezvousMessage on_register(const identity::PublicKey& key,
                                            const protocol::RegisterDevice& request);

    // An AnnounceAck carrying the observed address, or an Error (unknown ID,
    // an ID registered by another key: AuthFailed; another major version:
    // ProtocolIncompatible). On success the device is online under
    // `presence` until withdraw(presence).
    protocol::RendezvousMessage on_announce(const identity::PublicKey& key,
                                            const asio::ip::udp::endpoint& observed,
                                            const protocol::Announce& request, std::uint64_t presence);
    void withdraw(std::uint64_t presence);

    struct Introduction {
        protocol::RendezvousMessage reply;  // to the requesting device
        // The offer pushed to the target, on its announcement under `presence`.
        std::optional<std::uint64_t> presence;
        protocol::RendezvousMessage push;
    };
    // The requester's offer and the target's, or an Error: DeviceUnknown for
    // an ID never handed out, DeviceOffline for one not announced now.
    Introduction on_connect_request(const identity::PublicKey& key, const asio::ip::udp::endpoint& observed,
                                    const protocol::ConnectRequest& request, std::uint64_t now_unix_ms);

    // The presence under which a device is announced right now.
    std::optional<std::uint64_t> presence_of(std::uint64_t device_id) const;

private:
    struct Device {
        identity::PublicKey key{};
        std::string name;
        std::int32_t os = 0;
        std::string core_version;
    };
    struct Online {
        std::uint64_t device_id = 0;
        std::string reflexive;
        std::vector<std::string> lan_addrs;
    };

    protocol::DeviceInfo info_of(std::uint64_t id, const Device& d) const;
    protocol::RelayToken make_token(const std::string& pair_id, const identity::PublicKey& a,
                                    const identity::PublicKey& b, std::uint64_t now_unix_ms) const;

    const RendezvousOptions options_;
    const identity::DeviceKey server_key_;
    mutable std::mutex mu_;
    std::uint64_t next_payload_;
    std::map<std::uint64_t, Device> devices_;  // by device ID
    std::map<std::uint64_t, Online> online_;   // by presence
};

}  // namespace kestavon::testsupport

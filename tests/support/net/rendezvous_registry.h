#pragma once
// The rendezvous server's bookkeeping without network I/O: it assigns device
// IDs, keeps who is announced and under which observed address, and turns a
// connect request into the two offers of a pairing. The QUIC server around it
// (rendezvous_server.h) feeds it requests and carries its answers.
//
// Device IDs are drawn at random from the whole range, so that one ID tells
// nothing about the others. With a state file the devices (ID, key,
// description) outlive the process: a registration is answered only once it
// is on disk. Who is announced is never stored: a device announces itself
// again after a restart.
//
// Thread-safe: one mutex, held for one call.

#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "identity/device_key.h"
#include "identity/public_key.h"
#include "protocol/messages.h"
#include "support/net/rendezvous_state.h"

namespace kestavon::testsupport {

struct RendezvousOptions {
    // Registrations beyond this many devices are refused (RateLimited): each
    // one costs memory and a row of the state file, and anyone who reaches
    // the server can register.
    std::size_t max_devices = 100'000;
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
    // Starts with the devices of `state`, and stores every registration and
    // changed description there; without it everything stays in memory.
    RendezvousRegistry(RendezvousOptions options, identity::DeviceKey server_key,
                       std::shared_ptr<RendezvousStateFile> state = nullptr);

    // A fresh device ID, bound to the registering key; an Error when the
    // registry is full (RateLimited) or the state file refused the write
    // (Internal: the device is then not registered).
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

    // The device IDs handed out, in ascending order.
    std::vector<std::uint64_t> device_ids() const;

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

    std::uint64_t draw_free_id() const;
    void store_description(std::uint64_t id, const Device& d);

    const RendezvousOptions options_;
    const identity::DeviceKey server_key_;
    const std::shared_ptr<RendezvousStateFile> state_;
    mutable std::mutex mu_;
    bool description_write_failed_ = false;    // logged once
    std::map<std::uint64_t, Device> devices_;  // by device ID
    std::map<std::uint64_t, Online> online_;   // by presence
};

}  // namespace kestavon::testsupport

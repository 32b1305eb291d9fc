#pragma once
// What the program hands to the core's start. Kept whole in the core's state
// and never changed.

#include <asio/ip/udp.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "identity/key_store.h"
#include "net/discovery/mdns_error.h"
#include "net/discovery/mdns_facility.h"
#include "remote/platform_backend.h"
#include "service/rendezvous_config.h"
#include "service/timings.h"

namespace kestavon::core {

// Makes the screen, encoder and input backend the controlled sessions use:
// the X11 backend in the program, a fake one in tests.
using BackendFactory = std::function<std::shared_ptr<remote::PlatformBackend>()>;

// Starts the mDNS facility LAN discovery runs on; left empty, the system's
// avahi daemon. Tests hand in a facility of their own or a failure.
using MdnsFactory = std::function<rt::Result<std::unique_ptr<net::MdnsFacility>, net::MdnsError>()>;

struct CoreConfig {
    // The device name to store when the key store holds none.
    std::string device_label;
    // Where the endpoint's UDP socket is bound; the program always passes
    // 0.0.0.0 port 0.
    asio::ip::udp::endpoint bind_addr{asio::ip::address_v4::any(), 0};
    std::optional<RendezvousConfig> rendezvous;
    std::shared_ptr<identity::KeyStore> key_store;

    // Wired by the program's start: required.
    BackendFactory make_backend;
    MdnsFactory make_mdns;
    Timings timings;
};

}  // namespace kestavon::core

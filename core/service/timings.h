#pragma once
// Every limit of the core service, together with those of the libraries it
// starts, so the program hands one value down and tests shrink what they
// steer. Defaults are the system's real values.

#include <chrono>
#include <cstddef>

#include "net/base/timings.h"
#include "remote/timings.h"
#include "session/timings.h"

namespace kestavon::core {

using Millis = std::chrono::milliseconds;

struct Timings {
    // --- the libraries below: transport, discovery, rendezvous; capture ---
    net::Timings net;
    remote::Timings capture;
    // --- both ends of a session ---
    session::Timings session;

    // --- shutdown ---
    // After every session was told to end, how long the endpoint's
    // connections get to finish their closing exchange before the rest are
    // dropped.
    Millis shutdown_drain{3'000};

    // --- incoming connections ---
    // Incoming sessions that have not yet proved a password or been
    // approved, per source address and in all. A connection past either cap
    // is closed before it reaches the registry. Keys cost nothing to make, so
    // the address is what a flood cannot multiply cheaply (the transport
    // validates addresses under load).
    std::size_t unproven_per_address = 4;
    std::size_t unproven_total = 32;
};

}  // namespace kestavon::core

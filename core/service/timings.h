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

    // --- rendezvous loop: the wait before the next cycle ---
    Millis rendezvous_retry_start{2'000};  // first wait after a failure; doubles per failure
    Millis rendezvous_retry_cap{30'000};   // the doubling stops here
    Millis rendezvous_reregister{1'000};   // after the server rejected the ID and it was dropped
    Millis rendezvous_lost_retry{2'000};   // after an online announcement ended

    // --- hole punching, both sides of an offer ---
    Millis punch_ahead_limit{5'000};  // a punch instant farther ahead is not waited for at all
    Millis probe_key_hold{3'000};     // the peer's dials count as probes this long after the race
    Millis offer_wait{15'000};        // an answered offer waits this long for the initiator
    // Candidate addresses of one offer that either side dials: the texts
    // come from whoever asked the server, and each dial costs a connection.
    std::size_t offer_candidates = 8;
    // Offers answered at the same time; each waits up to offer_wait and
    // dials, so one registered stranger asking again and again cannot make
    // this device dial without end. Further offers are refused.
    std::size_t offers_at_once = 8;
};

}  // namespace kestavon::core

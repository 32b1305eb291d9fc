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
    // approved, per source address (per key when relayed: they all come from
    // the relay's address) and in all. Past either cap a newcomer takes the
    // place of the oldest of its own address, or of the address holding the
    // most, whose connection is closed "busy". Keys cost nothing to make, so
    // the address is what a flood cannot multiply cheaply (the transport
    // validates addresses under load).
    std::size_t unproven_per_address = 4;
    std::size_t unproven_total = 32;
    // The same for keys on record here (proved the password, let in by the
    // owner, or devices this one controlled): places no stranger can take.
    std::size_t unproven_on_record = 16;

    // --- rendezvous loop: the wait before the next cycle ---
    Millis rendezvous_retry_start{2'000};  // first wait after a failure; doubles per failure
    Millis rendezvous_retry_cap{30'000};   // the doubling stops here
    Millis rendezvous_reregister{1'000};   // after the server rejected the ID and it was dropped
    Millis rendezvous_lost_retry{2'000};   // after an online announcement ended

    // --- outgoing connect ---
    // A target announced on the LAN whose key nothing has vouched for yet is
    // first looked up at the rendezvous server (registering when needed);
    // without an offer from it within this time the announcement is dialled
    // as it would be without a server.
    Millis first_contact_server_wait{3'000};

    // --- hole punching, both sides of an offer ---
    Millis punch_ahead_limit{5'000};  // a punch instant farther ahead is not waited for at all
    Millis probe_key_hold{3'000};     // the peer's dials count as probes this long after the race
    Millis offer_wait{15'000};        // an answered offer waits this long for the initiator
    // Candidate addresses of one offer that either side dials: the texts
    // come from whoever asked the server, and each dial costs a connection.
    std::size_t offer_candidates = 8;
    // Offers answered at the same time; each waits up to offer_wait and
    // dials, so strangers asking again and again cannot make this device
    // dial without end. One per asking key: a key that asks again replaces
    // its own. Past the cap the oldest answer of the address asking the most
    // (the server-reflexive address the server saw) is ended for the
    // newcomer.
    std::size_t offers_at_once = 8;
    // The same for keys on record here: places no stranger can take.
    std::size_t offers_on_record = 8;
};

}  // namespace kestavon::core

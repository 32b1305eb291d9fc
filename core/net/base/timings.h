#pragma once
// Every time limit of the networking libraries in one value, with the bounds
// on what a stranger can make them hold, one section per part: transport, LAN
// discovery, the avahi facility, rendezvous and relay. The parts share one
// value because connecting crosses them (a relay binding dials a QUIC
// endpoint; a LAN lookup starts the avahi facility). The program's start
// builds the defaults and passes them down; tests shrink the limits they need
// to steer. The defaults are the system's real values.

#include <chrono>
#include <cstddef>
#include <memory>

#include "runtime/clock.h"

namespace kestavon::net {

using Millis = std::chrono::milliseconds;

struct Timings {
    // The clock these limits run on (so far the transport's); tests put a
    // virtual one here.
    std::shared_ptr<const rt::Clock> clock = rt::steady_clock();

    // --- transport (net/quic) ---
    Millis idle_timeout{15'000};
    Millis keep_alive{5'000};
    Millis handshake_timeout{15'000};  // a QUIC handshake that has not finished by then fails
    Millis close_grace{2'000};         // close_gracefully: how long the peer may take to close first
    Millis unproven_handshake{5'000};  // an incoming handshake from an unproven address, at most
    Millis retry_token_life{10'000};   // how long a client may take to echo our Retry token
    // An incoming handshake, proven address or not, at most: one that stalls
    // after answering our Retry must not keep its place for the dialler's
    // whole handshake limit.
    Millis incoming_handshake{5'000};
    // Incoming handshakes not yet complete from one source address (whatever
    // its port), proven or not; one host cannot hold every pending place.
    std::size_t incoming_handshakes_per_address = 8;

    // --- LAN discovery (net/discovery) ---
    Millis lan_settle{3'000};          // a LAN lookup by ID keeps looking this long after browsing began
    Millis lan_poll{100};              // pause between two such looks
    Millis mdns_withdraw_wait{2'000};  // re-announcing waits this long for the old record's withdrawal

    // --- the avahi facility (net/discovery/avahi) ---
    Millis mdns_call_wait{5'000};     // for the avahi daemon to come up, and for one call into its thread
    Millis mdns_address_scan{5'000};  // how often the announced interface addresses are checked for changes
    Millis mdns_event_push_wait{2'000};  // how long the facility waits for room in a full browse stream

    // --- rendezvous, hole punching, relay (net/connect) ---
    Millis rendezvous_exchange{10'000};  // one request to the rendezvous server until its reply
    Millis punch_race{3'000};            // what callers give a candidate race (LAN, both sides of an offer)
    Millis relay_reply_wait{1'000};      // after each relay bind request, for a datagram
    Millis relay_bind_total{10'000};     // a whole relay binding, however many stray datagrams arrive
    Millis relay_accept{12'000};  // the controlled device accepts on its relay endpoint, from the binding on
};

}  // namespace kestavon::net

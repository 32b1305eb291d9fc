#pragma once
// Every time limit of the system in one value. The program's start builds the
// defaults and passes them down; tests shrink the limits they need to steer.
//
// Keep one section per subsystem; the defaults are the system's real values.

#include <chrono>

namespace kestavon::rt {

using Millis = std::chrono::milliseconds;

struct Timings {
    // --- connectivity: transport ---
    Millis idle_timeout{15'000};
    Millis keep_alive{5'000};
    Millis handshake_timeout{15'000};  // a QUIC handshake that has not finished by then fails
    Millis close_grace{2'000};         // close_gracefully: how long the peer may take to close first

    // --- connectivity: LAN discovery ---
    Millis lan_settle{3'000};            // a LAN lookup by ID keeps looking this long after browsing began
    Millis lan_poll{100};                // pause between two such looks
    Millis mdns_withdraw_wait{2'000};    // re-announcing waits this long for the old record's withdrawal
    Millis mdns_call_wait{5'000};        // for the avahi daemon to come up, and for one call into its thread
    Millis mdns_address_scan{5'000};     // how often the announced interface addresses are checked for changes
    Millis mdns_event_push_wait{2'000};  // how long the facility waits for room in a full browse stream

    // --- connectivity: rendezvous, hole punching, relay ---
    Millis rendezvous_exchange{10'000};  // one request to the rendezvous server until its reply
    Millis punch_race{3'000};            // what callers give a candidate race (LAN, both sides of an offer)
    Millis relay_reply_wait{1'000};      // after each relay bind request, for a datagram
    Millis relay_bind_total{10'000};     // a whole relay binding, however many stray datagrams arrive
    Millis relay_accept{12'000};         // the controlled device accepts on its relay endpoint, from the binding on

    // --- capture backend ---
    Millis capture_attempt_interval{33};     // a still screen is looked at no more often than this
    Millis capture_unchanged_window{2'000};  // an unchanged picture is held back for at most this long
};

}  // namespace kestavon::rt

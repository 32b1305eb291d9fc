#pragma once
// Every time limit of the two session ends, and the clock they are measured
// on. The defaults are the system's real values and the machine's steady
// clock; the core service passes one value down, tests shrink it and may put
// a virtual clock in (rt::VirtualClock).

#include <chrono>
#include <cstddef>
#include <memory>
#include <type_traits>

#include "runtime/clock.h"

namespace kestavon::session {

using Millis = std::chrono::milliseconds;

struct Timings {
    // --- controller set-up: how long each answer of the controlled device may take ---
    Millis hello_ack{10'000};      // "HelloAck"
    Millis pake_reply{10'000};     // "PAKE-Antwort"
    Millis granted{15'000};        // "Freigabe", after the password proof
    Millis peer_approval{70'000};  // "Zustimmung der Gegenstelle": the owner's 60 s and some slack

    // --- controller loop ---
    Millis ping_interval{2'000};
    // How long the closing Bye may wait for a stream that takes nothing (a
    // stalled peer, or one that stopped reading) before the session ends
    // without it; after an out-of-band stop also how long Closed may wait
    // for room in the event channel.
    Millis bye_wait{500};

    // --- video reception ---
    // A frame stream must be whole this long after its reader took it up
    // (for a sender that writes as soon as it opens, its first byte): a
    // stream that trickles or stalls gives its place to later frames.
    Millis video_frame{5'000};
    // Frame streams read at once. With the frame channel's 8 places and
    // frames dropped when it is full, more readers only hold more memory;
    // the transport lets the peer open no more unidirectional streams than
    // this (net::TransportConfig::max_concurrent_uni_streams).
    std::size_t video_readers = 8;

    // --- controlled set-up ---
    Millis control_stream{10'000};     // "kein Control-Stream"
    Millis hello{10'000};              // the controller's Hello
    Millis auth_proof{10'000};         // the controller's first AuthProof
    Millis pake_confirmation{10'000};  // "PAKE-Bestätigung"
    Millis owner_decision{60'000};     // the owner's answer to an access request

    // --- controlled loop and streaming task ---
    Millis streaming_stop{2'000};  // how long teardown waits for the streaming task
    // How long one Stats, Pong or call-signal write may wait for a controller
    // that takes nothing on its control stream; its reader reads all the
    // time, so only a peer that stopped reading gets near this.
    Millis control_write{10'000};
    Millis rate_step{250};         // least time between two rate-control steps
    Millis rate_stable{3'000};     // calm time before the rate grows again
    Millis stats_interval{1'000};  // least time between two Stats messages
    // Queueing delay (round trip above the lowest one seen recently) that
    // counts as a queue building up in front of the link.
    Millis rate_queue_delay{20};
    Millis rate_rtt_base_window{10'000};  // how long a lowest round trip counts as recent
    Millis rate_delivery_window{1'000};   // what the delivered rate is averaged over

    // What the loops and the streaming task read the time from and wait on:
    // pings, rate steps, statistics windows, frame pacing, the limits above.
    // Not owned: it outlives every session (the steady clock lives for ever,
    // a test's virtual clock as long as the test). A plain pointer keeps
    // Timings trivially destructible, which g++ 12 needs of an aggregate
    // passed to a coroutine (see runtime/task.h).
    const rt::Clock* clock = rt::steady_clock().get();
};
// Passed by value into coroutines everywhere: see the clock's comment.
static_assert(std::is_trivially_destructible_v<Timings>);

}  // namespace kestavon::session

#pragma once
// Every time limit of the two session ends, and the clock they are measured
// on. The defaults are the system's real values and the machine's steady
// clock; the core service passes one value down, tests shrink it and may put
// a virtual clock in (rt::VirtualClock).

#include <chrono>
#include <cstddef>
#include <cstdint>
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

    // --- what the controller takes from its peer's control stream ---
    // Control messages a second, and how many may come at once; a peer past
    // them ends the session. An honest controlled device sends a Stats a
    // second, a Pong per Ping and the signals of a call.
    std::uint32_t peer_messages_per_second = 200;
    std::uint32_t peer_message_burst = 400;
    // Call signals forwarded to the user interface a second, by count and by
    // bytes, each with its burst; the rest are dropped. The byte burst holds
    // an offer, an answer and candidates of the largest size allowed.
    std::uint32_t call_signals_per_second = 5;
    std::uint32_t call_signal_burst = 60;
    std::uint32_t call_signal_bytes_per_second = 32 * 1024;
    std::uint32_t call_signal_byte_burst = 512 * 1024;

    // --- video reception ---
    // A frame stream that brings no byte for this long is dropped: one that
    // keeps arriving, however slowly (a large keyframe on a slow link), is
    // read to its end.
    Millis video_stall{5'000};
    // Bytes the frame readers of one session hold before later readers wait
    // (session/frame_budget.h: the oldest reads on, so frames still complete
    // one by one). As much as the transport's receive window; honest frames
    // in flight hold a small part of it.
    std::size_t video_buffer_bytes = 16u << 20;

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
    // The same while the start's probe still rises (see rate_controller.h):
    // a slow link must be found before a quarter second of too many bits
    // queues in front of it.
    Millis rate_start_step{50};
    Millis rate_stable{3'000};     // calm time before the rate grows again
    // Least time between two Stats messages, and between two that the
    // controller reports.
    Millis stats_interval{1'000};
    // Queueing delay (round trip above the lowest one seen recently) that
    // counts as a queue building up in front of the link.
    Millis rate_queue_delay{20};
    Millis rate_rtt_base_window{10'000};  // how long a lowest round trip counts as recent
    Millis rate_delivery_window{1'000};   // what the delivered rate is averaged over
    // The next picture is taken only once no picture still in flight was
    // handed over longer ago than the lowest round trip and this much queue
    // (see rate_controller.h): a picture taken sooner would wait behind the
    // previous ones, and so would every Pong.
    Millis rate_pace_queue{30};
    // How often a held picture looks again, and the longest it is held (a
    // peer that stops acknowledging must not stop the pictures for good).
    Millis rate_pace_check{5};
    Millis rate_pace_hold{1'000};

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

#pragma once
// Bitrate and frame rate of one streaming run, adapted to the connection.
//
// Every step with more than 2 % of the packets sent since the previous step
// lost takes a quarter off the bitrate (down to 800 kbit/s) and halves the
// frame rate (down to 5 fps). A round-trip time that jumps by more than a
// quarter of its previous value plus 5 ms restarts the wait for stability;
// once the path has been steady for 3 s the bitrate grows by a tenth (up to
// 20,000 kbit/s) and the frame rate returns to 60. The user's caps limit
// what the encoder is asked for, never the rate itself.
//
// Loss alone comes too late on a link with a deep buffer (a home router
// holds 400 ms and more): the pictures queue for the whole buffer before a
// packet is dropped. So, when the transport also reports what it delivered
// (stream bytes acknowledged) and its newest round-trip samples, and the
// sender what it handed over, the rate follows the link as well, keeping
// the queue short rather than merely below the buffer:
// - queueing delay = smoothed RTT minus the lowest RTT seen in the last
//   10 s, less half the time one picture takes on the link (its packets
//   wait behind each other: that is the picture's size, not a queue);
// - a delay above 20 ms (`rate_queue_delay`) that is not draining by an
//   eighth a step, while we hand the link at least what it delivers (the
//   queue is ours), steps the bitrate down as far as the delivery shows:
//   the sender is to send what the link delivered over the last second (or
//   over the last step, when less: the link slowed), less the share that
//   drains the queue within the next second (delay / 1 s, counted up to
//   500 ms), less a twentieth; at least a twentieth below the current
//   rate, never below 800 kbit/s;
// - a step down takes a round trip to show: a delay that still grows by an
//   eighth a step, or that we still feed more than the link delivers, is
//   stepped down again; one that has not shrunk a second after the first
//   step down of its episode although we sent what was asked (within a
//   tenth) is not ours (a longer path, someone else's traffic) and becomes
//   the new base instead of driving the rate to its floor;
// - a link still fed more than it delivers, or an encoder sending more than
//   a tenth above what was asked, half a second after the first step down
//   (an encoder that cannot make its pictures smaller: moving pictures at
//   its coarsest) has the frame rate held a quarter below the
//   pictures it sends, judged again each half second; while the delay
//   stays below half the limit the hold climbs back by an eighth a step,
//   only a picture a second within the eighth below the picture rate that
//   overfed the link, and goes once it reaches the frame rate;
// - while the delay is above the limit the rate does not grow (as after an
//   RTT jump), and a rise never takes the bitrate above 5/4 of what was
//   delivered over the last second (a still screen delivers little: the
//   target then stays where it is rather than climbing to the ceiling).
// The loss rule goes first: a step with loss above 2 % takes its quarter
// and halves the frame rate, whatever the queue.
//
// The start probes (when asked to, as the streaming task does): a link's
// rate is unknown until it has delivered something, and a quarter of a
// second at 6000 kbit/s is a second of queue on a 1.5 Mbit/s link. So the
// encoder is first asked for no more than `kProbeStartKbps`, and the
// probe doubles every start step (`rate_start_step`) in which the link
// delivered at least 7/8 of it without loss, with a queue below half the
// limit and a round trip less than the limit above its lowest, over the
// two steps at least since the probe took its value (a router's burst
// allowance, or acknowledgements bunched into one step, make a thin link
// look wide for a moment), and no picture held back by the pacing (the
// pictures' own time counted: a link that just carries the probe holds
// them that long): a fast link is at the rate within a few tenths of a
// second, a thin one never gets more than it showed it carries. The probe
// is a cap on the target like the user's: the rate itself starts at 6000
// kbit/s as always and the loss rule's quarters run on it unchanged (a
// lossy step only keeps the probe from rising). The probe ends when it
// reaches the rate, when the rate falls to it, or at the first queue above
// the limit, or, once it has doubled, a round trip more than the limit
// above its lowest: the last probe the link showed room for (or the first,
// if none) becomes the rate, and the queue rule takes it from there. From
// then on the steps are the ordinary ones.
//
// Pictures are paced by what the link still holds: a queue the round trip
// shows only a round trip and a smoothing later has long filled a deep
// buffer (the first keyframe alone is 130 ms on a 1.5 Mbit/s link, and
// moving pictures at the encoder's coarsest come near the link's rate). So
// the sender notes when each picture was handed over, and before the next
// picture is taken `pace` finds the oldest one whose bytes are still in
// flight: when it was handed over longer ago than the lowest round trip
// plus a short queue (`rate_pace_queue`), a new picture would only queue
// behind it and is held until it is through. No rate estimate goes into
// this (one measured while the screen sends little would hold back a link
// that has room), and no byte count that drifts over a long session.
// A fast link acknowledges within its round trip and holds nothing back; a
// thin one sends fewer pictures rather than a longer queue, until the
// rate rule has stepped the bitrate down to it. Since the pacing keeps the
// queue the round trip shows short, it tells the rule itself: a step in
// which pictures were held for a quarter of its time or more (a keyframe on
// a fast link is held for a few milliseconds) steps the bitrate down to
// what the link delivered, less a twentieth (at least a twentieth below the
// current rate, never below 800 kbit/s), unless the round trip shows the
// queue already: then the queue rule judges, and tells a queue from a
// longer path. The pacing's round trip is the lowest since the start (a
// queue it keeps standing would raise a lowest of the last seconds), or
// the lowest of the last second less the short queue when that is higher
// (a longer path). While the start probes, the link is taken to carry the
// probe while the first picture (a keyframe) is in flight: bytes in flight
// beyond its round trip at that rate are queue already, however young.
// (Later pictures are judged by their time alone: on a long path a rate
// measured in the first second is too low, and every picture in flight
// would look like queue.) A start
// step that held a picture shows no room for a doubled probe. After a step
// that saw packets lost nothing is held: their bytes come again later, so a
// picture is through late without a queue, and the loss rule, which steps
// after sent pictures, must not be slowed.
//
// No I/O and no clock of its own: the streaming task passes in the time and
// the transport's readings, so tests steer it step by step.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "session/timings.h"

namespace kestavon::session {

// What the encoder is asked to run at.
struct RateTarget {
    std::uint32_t kbps = 0;
    std::uint32_t fps = 0;
    friend bool operator==(const RateTarget&, const RateTarget&) = default;
};

// A connection's packet counts since it began; both only ever grow.
struct PacketCounts {
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
};

// Everything a step reads of the transport and of the sender. The counters
// run since the start and only grow.
struct LinkReading {
    std::chrono::nanoseconds rtt{0};         // smoothed
    std::chrono::nanoseconds latest_rtt{0};  // the newest sample; 0: none yet
    std::chrono::nanoseconds min_rtt{0};     // the lowest since the start; 0: none yet
    PacketCounts counts;
    std::uint64_t bytes_acked = 0;  // stream bytes the peer acknowledged
    // Stream bytes and pictures the sender handed to the transport; both 0
    // when the sender does not tell (then every queue counts as its own).
    std::uint64_t bytes_sent = 0;
    std::uint64_t pictures_sent = 0;
};

class RateController {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::uint32_t kStartKbps = 6'000;
    static constexpr std::uint32_t kProbeStartKbps = 1'500;
    static constexpr std::uint32_t kMinKbps = 800;
    static constexpr std::uint32_t kMaxKbps = 20'000;
    static constexpr std::uint32_t kMaxFps = 60;
    static constexpr std::uint32_t kLowestFps = 5;  // what a halving below 6 gives
    static constexpr float kLossThresholdPercent = 2.0f;
    // Bounds of the short histories kept for the delivered rate and the
    // lowest recent RTT, whatever the timings.
    static constexpr std::size_t kMaxHistory = 64;
    // What may be left in flight of a picture that is through: two full
    // packets, the tail a delayed acknowledgement covers.
    static constexpr std::uint64_t kPaceTailBytes = 2 * 1'350;

    // `baseline`: the connection's counts when the run starts, so the first
    // step sees only what was lost since; `acked_at_start` likewise for the
    // delivered bytes. From `timings`: rate_step (at least this long between
    // two steps), rate_stable (steady this long before the rate grows),
    // rate_queue_delay, rate_rtt_base_window, rate_delivery_window and
    // rate_start_step. `probe_from_kbps`: where the start's probe begins (see
    // above); 0, or a value not below the rate, starts without a probe.
    RateController(Clock::time_point start, PacketCounts baseline, const Timings& timings,
                   std::uint64_t acked_at_start = 0, std::uint32_t probe_from_kbps = 0);

    // A non-zero value replaces that cap; 0 keeps it. Takes effect with the
    // next step.
    void set_caps(std::uint32_t max_kbps, std::uint32_t max_fps);

    bool step_due(Clock::time_point now) const { return now - last_step_ >= interval(); }

    // One step with the connection's current round-trip estimate and its
    // counts alone: loss and RTT jumps only. Returns what the encoder is to
    // be set to.
    RateTarget step(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts);
    // One step with everything the transport reports: also follows what the
    // link delivers and the queue in front of it.
    RateTarget step(Clock::time_point now, const LinkReading& reading);

    // How long the next picture is to wait before it is taken, with
    // `bytes_in_flight` on the path now (see above); zero: take it now. A
    // wait counts as a held picture for the next step.
    std::chrono::nanoseconds pace(Clock::time_point now, std::uint64_t bytes_in_flight);
    // The wait that `pace` asked for is over, whether it was through or
    // not (its time limit, a command that came first).
    void end_hold(Clock::time_point now);
    // A picture's bytes are with the transport: `bytes_sent` in all since
    // the start, as in LinkReading.
    void note_handed_over(Clock::time_point now, std::uint64_t bytes_sent);

    // The rate capped by the user's limits and by the frame rate the link
    // carries.
    RateTarget target() const;
    // The frame rate the queue holds the encoder to; none: not held.
    std::optional<std::uint32_t> link_fps() const { return link_fps_; }
    // The start's probe while it caps the target; none once it ended.
    std::optional<std::uint32_t> probe_kbps() const { return probe_; }
    // The rate itself, before the caps: what the statistics report.
    std::uint32_t bitrate_kbps() const { return kbps_; }
    std::uint32_t fps() const { return fps_; }
    // The loss the last step judged by: 100 × lost ÷ sent over its interval.
    float interval_loss_percent() const { return interval_loss_; }
    // What the last full step saw: the queueing delay, and the delivered
    // and the sent rate (none while fewer than two readings span the window).
    std::chrono::nanoseconds queue_delay() const { return queue_delay_; }
    std::optional<std::uint32_t> delivered_kbps() const { return delivered_kbps_; }
    std::optional<std::uint32_t> sent_kbps() const { return sent_kbps_; }

private:
    struct Sample {
        Clock::time_point at;
        std::uint64_t acked;
        std::uint64_t sent;
        std::uint64_t pictures;
    };
    struct RttLow {
        Clock::time_point at;
        std::uint64_t ns;
    };
    // The first step down of a queue's episode: when, and the queue then.
    struct QueueCut {
        Clock::time_point at;
        std::chrono::nanoseconds queue;
    };

    RateTarget apply(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts,
                     bool follow_link);
    void note_delivery(Clock::time_point now, const LinkReading& reading);
    void note_rtt(Clock::time_point now, const LinkReading& reading);
    // What the sender handed over in the window, or only since the current
    // bitrate was asked for when that is later; none over less than a step.
    struct SenderView {
        std::uint32_t sent_kbps;
        double pictures_per_second;
    };
    std::optional<SenderView> sender_over_window(bool since_asked) const;
    // The queue's part of a step; true when it stepped the rate down.
    bool follow_queue(Clock::time_point now, std::chrono::nanoseconds rtt);
    // The probe's part of a step without loss; true while it goes on.
    // `held`: a picture was held since the previous step.
    bool follow_probe(bool held);
    std::chrono::milliseconds interval() const { return probe_ ? start_step_ : step_interval_; }

    std::chrono::milliseconds step_interval_;
    std::chrono::milliseconds start_step_;
    std::chrono::milliseconds stable_after_;
    std::chrono::nanoseconds queue_limit_;
    std::chrono::milliseconds rtt_window_;
    std::chrono::milliseconds delivery_window_;
    std::chrono::milliseconds pace_queue_;
    bool held_ = false;  // a picture was held since the previous step
    struct HandedOver {
        Clock::time_point at;
        std::uint64_t end;  // the bytes sent in all once it was handed over
        bool first;         // the run's first picture
    };
    bool any_handed_over_ = false;
    std::optional<std::chrono::nanoseconds> pace_base_;  // see note_rtt
    std::deque<RttLow> recent_lows_;      // of the newest samples over the delivery window, as rtt_lows_
    std::deque<HandedOver> handed_over_;  // pictures not known to be through, oldest first
    std::optional<Clock::time_point> hold_from_;  // the hold going on
    Clock::duration held_for_{0};                 // pictures held since the previous step
    std::uint32_t kbps_ = kStartKbps;
    std::uint32_t fps_ = kMaxFps;
    std::uint32_t cap_kbps_ = kMaxKbps;
    std::uint32_t cap_fps_ = kMaxFps;
    std::optional<std::uint32_t> link_fps_;
    std::optional<std::uint32_t> probe_;  // the start's cap on the target while it lasts
    std::uint32_t probe_shown_ = 0;        // the last probe the link showed room for; 0: none yet
    std::uint32_t overfed_fps_ = 0;    // the picture rate that overfed the link when it was held
    Clock::time_point last_fps_rise_;  // of the held frame rate
    std::optional<std::chrono::nanoseconds> previous_rtt_;
    std::optional<Clock::time_point> stable_since_;
    Clock::time_point last_step_;
    PacketCounts previous_counts_;
    float interval_loss_ = 0.0f;

    std::deque<Sample> samples_;   // the sender's and the link's counters, oldest first
    std::deque<RttLow> rtt_lows_;  // increasing values: the front is the lowest
    std::uint64_t last_min_rtt_ = 0;
    std::chrono::nanoseconds queue_delay_{0};
    std::chrono::nanoseconds raw_queue_delay_{0};  // before the pictures' own time is left out
    std::optional<std::chrono::nanoseconds> previous_queue_delay_;
    std::optional<QueueCut> last_cut_;
    Sample probe_since_{};  // the counters when the probe took its value
    Sample asked_since_{};  // the counters when the encoder was asked for its current bitrate
    std::optional<std::uint32_t> delivered_kbps_;
    std::optional<std::uint32_t> sent_kbps_;
    std::optional<std::uint32_t> step_delivered_kbps_;  // since the previous step
};

// 100 × (lost since `before`) ÷ (sent since `before`); a divisor of 0 counts as 1.
float interval_loss_percent(PacketCounts before, PacketCounts now);

}  // namespace kestavon::session

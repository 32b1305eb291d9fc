#include "session/rate_controller.h"

#include <algorithm>
#include <utility>

namespace kestavon::session {

namespace {

using namespace std::chrono_literals;

// Rate over `ms` milliseconds of a byte count: bytes per millisecond × 8 are kbit/s.
std::uint32_t kbps_of(std::uint64_t bytes, std::int64_t ms) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytes * 8 / static_cast<std::uint64_t>(ms), UINT32_MAX));
}

}  // namespace

float interval_loss_percent(PacketCounts before, PacketCounts now) {
    const std::uint64_t sent = now.sent > before.sent ? now.sent - before.sent : 0;
    const std::uint64_t lost = now.lost > before.lost ? now.lost - before.lost : 0;
    return static_cast<float>(100.0 * static_cast<double>(lost) / static_cast<double>(std::max<std::uint64_t>(sent, 1)));
}

RateController::RateController(Clock::time_point start, PacketCounts baseline, const Timings& timings,
                               std::uint64_t acked_at_start, std::uint32_t probe_from_kbps)
    : step_interval_(timings.rate_step),
      start_step_(timings.rate_start_step),
      stable_after_(timings.rate_stable),
      queue_limit_(timings.rate_queue_delay),
      rtt_window_(timings.rate_rtt_base_window),
      delivery_window_(timings.rate_delivery_window),
      pace_queue_(timings.rate_pace_queue),
      last_step_(start),
      previous_counts_(baseline) {
    samples_.push_back({start, acked_at_start, 0, 0});
    asked_since_ = samples_.back();
    probe_since_ = samples_.back();
    if (probe_from_kbps > 0 && probe_from_kbps < kbps_) probe_ = probe_from_kbps;
}

void RateController::set_caps(std::uint32_t max_kbps, std::uint32_t max_fps) {
    if (max_kbps != 0) cap_kbps_ = max_kbps;
    if (max_fps != 0) cap_fps_ = max_fps;
}

RateTarget RateController::step(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts) {
    return apply(now, rtt, counts, false);
}

RateTarget RateController::step(Clock::time_point now, const LinkReading& reading) {
    note_delivery(now, reading);
    note_rtt(now, reading);
    const RateTarget before = target();
    const RateTarget after = apply(now, reading.rtt, reading.counts, true);
    if (after.kbps != before.kbps) asked_since_ = samples_.back();
    return after;
}

void RateController::note_delivery(Clock::time_point now, const LinkReading& reading) {
    // A counter that went backwards is no reading of the same run: start
    // over from it.
    if (!samples_.empty()) {
        const Sample& last = samples_.back();
        if (reading.bytes_acked < last.acked || reading.bytes_sent < last.sent ||
            reading.pictures_sent < last.pictures)
            samples_.clear();
    }
    samples_.push_back({now, reading.bytes_acked, reading.bytes_sent, reading.pictures_sent});
    // Keeps one reading at or before the window's start, so the rates span
    // the whole window once they can.
    while (samples_.size() > 2 && samples_[1].at <= now - delivery_window_) samples_.pop_front();
    while (samples_.size() > kMaxHistory) samples_.pop_front();
    delivered_kbps_.reset();
    step_delivered_kbps_.reset();
    sent_kbps_.reset();
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last.at - first.at).count();
    if (samples_.size() < 2 || span <= 0) return;
    delivered_kbps_ = kbps_of(last.acked - first.acked, span);
    const Sample& previous = samples_[samples_.size() - 2];
    const auto step_span =
        std::chrono::duration_cast<std::chrono::milliseconds>(last.at - previous.at).count();
    if (step_span > 0) step_delivered_kbps_ = kbps_of(last.acked - previous.acked, step_span);
    // A sender that tells nothing: every queue counts as its own.
    if (last.sent == 0) return;
    sent_kbps_ = kbps_of(last.sent - first.sent, span);
}

void RateController::note_rtt(Clock::time_point now, const LinkReading& reading) {
    auto add = [&](std::uint64_t ns) {
        while (!rtt_lows_.empty() && rtt_lows_.back().ns >= ns) rtt_lows_.pop_back();
        rtt_lows_.push_back({now, ns});
    };
    if (reading.latest_rtt.count() > 0) add(static_cast<std::uint64_t>(reading.latest_rtt.count()));
    // The transport's all-time lowest is recent only when it just fell.
    const auto min_rtt = static_cast<std::uint64_t>(std::max<std::int64_t>(reading.min_rtt.count(), 0));
    if (min_rtt > 0 && (last_min_rtt_ == 0 || min_rtt < last_min_rtt_)) add(min_rtt);
    if (min_rtt > 0) last_min_rtt_ = min_rtt;
    // The pacing's base is the lowest round trip since the start or since
    // the path was found longer: not the lowest of the last seconds, which
    // a queue the pacing keeps standing (pictures larger than the link
    // carries at their rate) would raise step by step.
    if (!pace_base_ && reading.min_rtt.count() > 0) pace_base_ = reading.min_rtt;
    if (reading.latest_rtt.count() > 0 && (!pace_base_ || reading.latest_rtt < *pace_base_))
        pace_base_ = reading.latest_rtt;
    while (!rtt_lows_.empty() && rtt_lows_.front().at < now - rtt_window_) rtt_lows_.pop_front();
    if (reading.latest_rtt.count() > 0) {
        const auto ns = static_cast<std::uint64_t>(reading.latest_rtt.count());
        while (!recent_lows_.empty() && recent_lows_.back().ns >= ns) recent_lows_.pop_back();
        recent_lows_.push_back({now, ns});
    }
    while (!recent_lows_.empty() && recent_lows_.front().at < now - delivery_window_)
        recent_lows_.pop_front();
    while (recent_lows_.size() > kMaxHistory) recent_lows_.pop_front();
    while (rtt_lows_.size() > kMaxHistory) rtt_lows_.pop_front();

    queue_delay_ = 0ns;
    if (!rtt_lows_.empty()) {
        const std::chrono::nanoseconds base(static_cast<std::int64_t>(rtt_lows_.front().ns));
        if (reading.rtt > base) queue_delay_ = reading.rtt - base;
    }
    raw_queue_delay_ = queue_delay_;
    // Each picture queues behind itself: its packets wait on average half
    // the time the whole picture takes on the link (at least at the rate it
    // delivers). That is the picture's size, not a standing queue; without
    // this, a low frame rate after loss (large pictures) would hold the
    // rate as if queued for good.
    const auto view = sender_over_window(false);
    if (view && delivered_kbps_ && *delivered_kbps_ > 0 && view->pictures_per_second > 0) {
        const double picture_kbit = view->sent_kbps / view->pictures_per_second;
        const auto own = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(picture_kbit / *delivered_kbps_ / 2));
        queue_delay_ = queue_delay_ > own ? queue_delay_ - own : 0ns;
    }
}

std::optional<RateController::SenderView> RateController::sender_over_window(bool since_asked) const {
    const Sample& latest = samples_.back();
    const Sample& from =
        since_asked && asked_since_.at > samples_.front().at ? asked_since_ : samples_.front();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(latest.at - from.at).count();
    if (latest.sent <= from.sent || latest.pictures <= from.pictures || latest.at - from.at < interval())
        return std::nullopt;
    return SenderView{
        kbps_of(latest.sent - from.sent, ms),
        static_cast<double>(latest.pictures - from.pictures) * 1000.0 / static_cast<double>(ms)};
}

bool RateController::follow_queue(Clock::time_point now, std::chrono::nanoseconds rtt) {
    const bool queued = queue_delay_ > queue_limit_;
    const std::optional<std::chrono::nanoseconds> before = previous_queue_delay_;
    previous_queue_delay_ = queue_delay_;

    if (!queued) {
        last_cut_.reset();  // the episode is over
        // A short queue lets a held frame rate climb back: by an eighth a
        // step, but only a picture a second near the picture rate that
        // overfed the link, so that finding the limit again costs little
        // queue.
        if (link_fps_ && queue_delay_ <= queue_limit_ / 2) {
            const bool near = *link_fps_ >= overfed_fps_ * 7 / 8 && *link_fps_ <= overfed_fps_;
            if (!near || now - last_fps_rise_ >= 1s) {
                last_fps_rise_ = now;
                const std::uint32_t up = *link_fps_ + (near ? 1 : std::max<std::uint32_t>(1, *link_fps_ / 8));
                if (up >= fps_)
                    link_fps_.reset();
                else
                    link_fps_ = up;
            }
        }
        return false;
    }
    const bool draining = before && queue_delay_ <= *before - *before / 8;
    // Ours only while we hand the link at least what it delivers, and at
    // least the lowest bitrate: below it no step down sends less (a busy
    // machine's round trip on an idle link).
    const bool ours =
        !sent_kbps_ || (*sent_kbps_ >= kMinKbps &&
                        (!delivered_kbps_ || *sent_kbps_ >= *delivered_kbps_ - *delivered_kbps_ / 20));
    if (draining || !ours) return false;

    // While a queue stands the link is busy, so what it delivered over the
    // last step is its rate too, and the newer figure when the link slowed.
    std::optional<std::uint32_t> delivered = delivered_kbps_;
    if (delivered && step_delivered_kbps_) delivered = std::min(*delivered, *step_delivered_kbps_);
    const std::optional<SenderView> since_asked = sender_over_window(true);

    if (last_cut_) {
        // A step down takes a round trip to show. A queue that still grows
        // (by more than an eighth a step), or that is still fed more than
        // the link delivers (by more than a twentieth), is stepped down
        // again; one that stands otherwise is given the second the first
        // step down of this episode was to drain it in.
        const bool growing = before && queue_delay_ > *before + *before / 8;
        const bool fed = since_asked && delivered && since_asked->sent_kbps > *delivered + *delivered / 20;
        // Sending clearly more than asked (by more than a tenth): the
        // encoder cannot make its pictures smaller (moving pictures at its
        // coarsest).
        const bool over_asked = since_asked && since_asked->sent_kbps > kbps_ + kbps_ / 10;
        if ((fed || over_asked) && now - last_cut_->at >= 500ms) {
            // Half a second of steps down, and the link is still fed more
            // than it delivers, or more than was asked: fewer pictures must
            // do. A quarter fewer than it sends, judged again half a second
            // later.
            const auto pictures =
                static_cast<std::uint32_t>(std::min<double>(target().fps, since_asked->pictures_per_second));
            link_fps_ = std::max(kLowestFps, pictures - pictures / 4);
            overfed_fps_ = pictures;
            last_cut_->at = now;
        }
        if (!growing && !fed) {
            if (now - last_cut_->at < 1s) return false;
            if (!over_asked && queue_delay_ >= last_cut_->queue - last_cut_->queue / 4) {
                // It stood a second although we sent what was asked, less
                // than the link delivers: not ours to drain. The delay now
                // is the path's.
                rtt_lows_.clear();
                rtt_lows_.push_back({now, static_cast<std::uint64_t>(rtt.count())});
                pace_base_ = rtt;
                queue_delay_ = 0ns;
                previous_queue_delay_ = queue_delay_;
                last_cut_.reset();
                return false;
            }
        }
    }

    // What the sender is to send from now on: what the link delivered, less
    // the share that drains the queue within the next second, less a
    // twentieth.
    const std::uint64_t q_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::min<std::chrono::nanoseconds>(queue_delay_, 500ms))
                                       .count());
    const std::uint64_t output =
        delivered ? std::uint64_t{*delivered} * (1000 - q_ms) / 1000 * 19 / 20 : std::uint64_t{kbps_} * 3 / 4;
    const std::uint64_t next = std::min<std::uint64_t>(output, kbps_ - kbps_ / 20);
    kbps_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(next, kMinKbps));
    if (!last_cut_) last_cut_ = QueueCut{now, queue_delay_};
    return true;
}

bool RateController::follow_probe(bool held) {
    // A doubled probe that holds the pictures longer than the limit is more
    // than the link carries; the lag of the smoothed round trip is why this
    // does not wait for the queue rule's own measure.
    const bool overfilled = probe_shown_ > 0 && raw_queue_delay_ > queue_limit_;
    const bool carried = step_delivered_kbps_ && *step_delivered_kbps_ >= *probe_ - *probe_ / 8;
    if (queue_delay_ > queue_limit_ || overfilled) {
        // The link has shown what it carries: the rate is the last probe it
        // took, and the queue rule steps down from there when it must.
        kbps_ = std::min(kbps_, probe_shown_ > 0 ? probe_shown_ : *probe_);
        probe_.reset();
        return false;
    }
    // Room: the link delivered nearly all of the probe in the last step,
    // and nothing queued, not even behind the pictures themselves: a link
    // that carries just the probe holds each picture for its own time and
    // more. A screen that does not fill the probe shows no room, and the
    // probe waits for pictures that do.
    // And it did so over two steps at least since the probe took its value:
    // a router's burst allowance, or acknowledgements bunched into one
    // step, make a thin link look wide for a moment.
    // (Over the last two steps, not since the probe took its value: on a
    // long path what it delivers shows a round trip late.)
    const Sample& last = samples_.back();
    const Sample& two_back = samples_.size() >= 3 ? samples_[samples_.size() - 3] : samples_.front();
    const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last.at - two_back.at);
    const bool kept = two_back.at >= probe_since_.at && span >= 2 * start_step_ &&
                      last.acked >= two_back.acked &&
                      kbps_of(last.acked - two_back.acked, span.count()) >= *probe_ - *probe_ / 8;
    const bool room =
        carried && kept && !held && queue_delay_ <= queue_limit_ / 2 && raw_queue_delay_ <= queue_limit_;
    if (room) {
        probe_shown_ = *probe_;
        probe_ = *probe_ * 2;
        probe_since_ = last;
        if (*probe_ >= kbps_) {
            probe_.reset();
            return false;
        }
    }
    return true;
}

RateTarget RateController::apply(Clock::time_point now, std::chrono::nanoseconds rtt, PacketCounts counts,
                                 bool follow_link) {
    bool jumped = false;
    if (previous_rtt_) {
        const std::chrono::nanoseconds d = rtt > *previous_rtt_ ? rtt - *previous_rtt_ : *previous_rtt_ - rtt;
        jumped = d > *previous_rtt_ / 4 + 5ms;
    }
    previous_rtt_ = rtt;

    interval_loss_ = session::interval_loss_percent(previous_counts_, counts);
    previous_counts_ = counts;
    last_step_ = now;

    // Steps without the link's readings know no delivery to probe by.
    if (!follow_link) probe_.reset();
    // What was held counts for this step alone.
    const bool held = std::exchange(held_, false);
    Clock::duration held_for = std::exchange(held_for_, Clock::duration{0});
    if (hold_from_) {
        held_for += now - *hold_from_;
        hold_from_ = now;
    }
    if (interval_loss_ > kLossThresholdPercent) {
        kbps_ = std::max(kMinKbps, kbps_ * 3 / 4);
        fps_ = fps_ / 2 < 6 ? kLowestFps : fps_ / 2;
        stable_since_.reset();
        if (follow_link) previous_queue_delay_ = queue_delay_;
        if (probe_ && kbps_ <= *probe_) probe_.reset();
        return target();
    }
    if (probe_ && follow_probe(held)) {
        // Steady counts from the probe's end on.
        stable_since_.reset();
        previous_queue_delay_ = queue_delay_;
        return target();
    }
    if (follow_link && follow_queue(now, rtt)) {
        stable_since_.reset();
        return target();
    }
    // (A quarter of the step in its own unit: a step of a millisecond's
    // quarter is no zero.)
    const bool held_long = held_for > Clock::duration{0} && held_for * 4 >= interval();
    if (follow_link && held_long && delivered_kbps_ && queue_delay_ <= queue_limit_) {
        // The pacing held the pictures: more was sent than the link
        // delivers, and the round trip will not show it (once it does, the
        // queue rule above judges, and tells a longer path from a queue).
        std::uint32_t delivered = *delivered_kbps_;
        if (step_delivered_kbps_) delivered = std::min(delivered, *step_delivered_kbps_);
        const std::uint64_t next =
            std::min<std::uint64_t>(std::uint64_t{delivered} * 19 / 20, kbps_ - kbps_ / 20);
        kbps_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(next, kMinKbps));
        stable_since_.reset();
        return target();
    }
    if ((follow_link && queue_delay_ > queue_limit_) || jumped) {
        stable_since_.reset();
        return target();
    }
    if (!stable_since_) stable_since_ = now;
    if (now - *stable_since_ >= stable_after_) {
        std::uint32_t grown = std::min(kMaxKbps, kbps_ + kbps_ / 10);
        if (follow_link && delivered_kbps_) {
            const std::uint64_t limit = std::uint64_t{*delivered_kbps_} * 5 / 4;
            grown = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(grown, std::max<std::uint64_t>(kbps_, limit)));
        }
        kbps_ = grown;
        fps_ = kMaxFps;
        stable_since_ = now;
    }
    return target();
}

void RateController::note_handed_over(Clock::time_point now, std::uint64_t bytes_sent) {
    if (!handed_over_.empty() && bytes_sent < handed_over_.back().end) handed_over_.clear();
    handed_over_.push_back({now, bytes_sent, !any_handed_over_});
    any_handed_over_ = true;
    // The oldest ones count most; a picture still unacknowledged after
    // this many is a queue however it is counted.
    while (handed_over_.size() > kMaxHistory) handed_over_.pop_front();
}

std::chrono::nanoseconds RateController::pace(Clock::time_point now, std::uint64_t bytes_in_flight) {
    // What is in flight is the newest of what was handed over: everything
    // before it has been acknowledged (or declared lost). Its packets carry
    // headers too, so this errs on the side of a longer wait.
    const std::uint64_t total = handed_over_.empty() ? 0 : handed_over_.back().end;
    const std::uint64_t acked_upto = total > bytes_in_flight ? total - bytes_in_flight : 0;
    // The last packets of a picture may wait for the peer's delayed
    // acknowledgement, and the packets' headers and control messages are
    // in flight too: a picture with no more than that left counts as through.
    while (!handed_over_.empty() && handed_over_.front().end <= acked_upto + kPaceTailBytes)
        handed_over_.pop_front();
    // A round trip that stayed above the base by more than the pacing lets
    // queue for a whole second is no queue of ours: the path is longer.
    std::chrono::nanoseconds base = pace_base_.value_or(0ns);
    if (!recent_lows_.empty()) {
        const std::chrono::nanoseconds recent(static_cast<std::int64_t>(recent_lows_.front().ns));
        base = std::max(base, recent - std::chrono::nanoseconds(pace_queue_));
    }
    // The oldest picture not yet through has waited this long beyond the
    // path's own round trip: that is the queue a new picture would join.
    // Not while packets are lost: a lost one's bytes come again later, so
    // a picture is through late without a queue, and holding pictures
    // would only slow the loss rule, which steps after sent pictures.
    bool queued =
        interval_loss_ <= 0.0f && !handed_over_.empty() && now - handed_over_.front().at > base + pace_queue_;
    // While the start probes, the link is taken to carry the probe: what is
    // in flight beyond its round trip at that rate is queue already, however
    // young (the first keyframe, just handed over, is a queue of its own).
    if (!queued && interval_loss_ <= 0.0f && probe_ && !handed_over_.empty() && handed_over_.front().first) {
        const double bytes_per_ms = double(*probe_) / 8;
        const double path_ms = std::chrono::duration<double, std::milli>(base).count();
        const double ahead = double(bytes_in_flight > kPaceTailBytes ? bytes_in_flight - kPaceTailBytes : 0);
        queued =
            ahead / bytes_per_ms - path_ms > std::chrono::duration<double, std::milli>(pace_queue_).count();
    }
    if (!queued) {
        end_hold(now);
        return 0ns;
    }
    held_ = true;
    if (!hold_from_) hold_from_ = now;
    // Until that picture is through at the rate the link delivers; looked
    // at again sooner by the caller.
    const std::uint32_t delivered = delivered_kbps_.value_or(0);
    const std::uint32_t kbps = std::max(delivered > 0 ? delivered : target().kbps, kMinKbps);
    const double left = double(handed_over_.front().end - acked_upto);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double, std::milli>(left * 8 / double(kbps)));
}

void RateController::end_hold(Clock::time_point now) {
    if (hold_from_ && now > *hold_from_) held_for_ += now - *hold_from_;
    hold_from_.reset();
}

RateTarget RateController::target() const {
    std::uint32_t fps = std::min(fps_, cap_fps_);
    if (link_fps_) fps = std::min(fps, *link_fps_);
    std::uint32_t kbps = std::min(kbps_, cap_kbps_);
    if (probe_) kbps = std::min(kbps, *probe_);
    return {kbps, fps};
}

}  // namespace kestavon::session

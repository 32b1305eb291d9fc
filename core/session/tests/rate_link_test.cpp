// The rate rule against a modelled link on a made-up clock: a bottleneck
// with a tail-drop buffer in front of it and a base round trip, fed by a
// sender whose encoder sizes each picture for the rule's target (down to a
// coarsest size it cannot go below, as moving pictures have), stepping the
// rule as the streaming task does, after a sent picture, and pacing the
// pictures as it does: a picture is taken only once the rule's `pace` lets
// it, looked at again every tick.

#include "session/rate_controller.h"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;
using Clock = RateController::Clock;
using std::chrono::milliseconds;

struct LinkModel {
    std::uint32_t kbps;     // what the bottleneck carries
    milliseconds buffer;    // what its buffer holds, in time at that rate
    milliseconds base_rtt;  // the round trip with nothing queued
};

struct Content {
    double fps;                  // pictures the screen offers per second
    std::size_t coarsest_bytes;  // the encoder's smallest picture; 0: it follows any rate
    std::size_t keyframe_bytes = 0;  // the first picture's size; 0: sized like the others
};

class Simulation {
public:
    static constexpr std::size_t kPacket = 1200;
    static constexpr milliseconds kTick{5};

    // `probe_from_kbps` as the streaming task gives it.
    // `paced`: false takes every picture when due, as before the pacing.
    Simulation(LinkModel link, Content content,
               std::uint32_t probe_from_kbps = RateController::kProbeStartKbps, bool paced = true)
        : link_(link), content_(content), paced_(paced), rc_(t0_, {}, Timings{}, 0, probe_from_kbps) {}

    void set_link(LinkModel link) { link_ = link; }

    void run_for(milliseconds length) {
        const Clock::time_point end = now_ + length;
        while (now_ < end) tick();
    }

    // What was seen since the last call of `observe`.
    void observe() {
        queue_ms_.clear();
        queue_at_.clear();
        link_wait_max_ = 0;
        delivered_from_ = delivered_;
        pictures_from_ = pictures_;
        lost_from_ = lost_;
        observed_since_ = now_;
    }
    double queue_percentile(double p) const {
        std::vector<double> v = queue_ms_;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
    }
    double queue_max() const { return queue_percentile(1.0); }
    // What a control message sent at any tick since `observe` waited at most
    // in the buffer: a Pong's delay above the round trip.
    double link_wait_max() const { return link_wait_max_; }
    double seconds_observed() const { return std::chrono::duration<double>(now_ - observed_since_).count(); }
    double delivered_kbps() const {
        return double(delivered_ - delivered_from_) * 8 / 1000 / seconds_observed();
    }
    double pictures_per_second() const { return double(pictures_ - pictures_from_) / seconds_observed(); }
    std::uint64_t lost() const { return lost_ - lost_from_; }
    // The times since `observe` (ms) from which the pictures waited more
    // than `ms`, each with how long that lasted. Pictures that wait less
    // for under `gap_ms` between two such times belong to the same episode
    // (held pictures wait about the pacing's queue, some a little less).
    std::vector<std::pair<double, double>> episodes_above(double ms, double gap_ms = 0) const {
        std::vector<std::pair<double, double>> out;
        for (std::size_t i = 0; i < queue_ms_.size(); ++i) {
            if (queue_ms_[i] <= ms) continue;
            const std::size_t from = i;
            while (i + 1 < queue_ms_.size() && queue_ms_[i + 1] > ms) ++i;
            const double until = i + 1 < queue_ms_.size() ? queue_at_[i + 1] : queue_at_[i];
            if (!out.empty() && queue_at_[from] - (out.back().first + out.back().second) < gap_ms)
                out.back().second = until - out.back().first;
            else
                out.push_back({queue_at_[from], until - queue_at_[from]});
        }
        return out;
    }

    RateController& rc() { return rc_; }

private:
    struct Queued {
        Clock::time_point at;
        std::size_t bytes;
    };
    struct Ack {
        Clock::time_point at;
        std::size_t bytes;
        std::chrono::nanoseconds rtt;
    };

    std::size_t buffer_bytes() const { return std::size_t{link_.kbps} * link_.buffer.count() / 8; }

    void tick() {
        now_ += kTick;
        send_picture_when_due();
        // The bottleneck: its rate in bytes per tick, unused rate not saved up.
        budget_ += double(link_.kbps) * double(kTick.count()) / 8;
        while (!queue_.empty() && budget_ >= double(queue_.front().bytes)) {
            const Queued q = queue_.front();
            queue_.pop_front();
            queued_bytes_ -= q.bytes;
            budget_ -= double(q.bytes);
            delivered_ += q.bytes;
            acks_.push_back({now_ + link_.base_rtt, q.bytes, (now_ - q.at) + link_.base_rtt});
        }
        if (queue_.empty()) budget_ = std::min(budget_, double(kPacket));
        link_wait_max_ = std::max(link_wait_max_, double(queued_bytes_) * 8 / double(link_.kbps));
        while (!acks_.empty() && acks_.front().at <= now_) {
            const Ack a = acks_.front();
            acks_.pop_front();
            acked_ += a.bytes;
            in_flight_ -= a.bytes;
            latest_rtt_ = a.rtt;
            srtt_ = srtt_.count() == 0 ? a.rtt : (srtt_ * 7 + a.rtt) / 8;
            min_rtt_ = min_rtt_.count() == 0 ? a.rtt : std::min(min_rtt_, a.rtt);
        }
    }

    void send_picture_when_due() {
        const RateTarget target = rc_.target();
        const auto interval =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                1.0 / std::min<double>(content_.fps, std::max<std::uint32_t>(target.fps, 1))));
        if (now_ < next_picture_) return;
        // Held: looked at again next tick (the task's rate_pace_check).
        if (paced_ && rc_.pace(now_, in_flight_) > std::chrono::nanoseconds::zero()) return;
        next_picture_ = std::max(next_picture_ + interval, now_ - interval);
        // The encoder sizes a picture for its bitrate at its frame rate.
        const std::size_t sized = std::size_t{target.kbps} * 125 / std::max<std::uint32_t>(target.fps, 1);
        std::size_t bytes = std::max(sized, content_.coarsest_bytes);
        if (pictures_ == 0 && content_.keyframe_bytes > 0) bytes = content_.keyframe_bytes;
        // The wait this picture sees before its first byte goes out.
        queue_ms_.push_back(double(queued_bytes_) * 8 / double(link_.kbps));
        queue_at_.push_back(std::chrono::duration<double, std::milli>(now_ - observed_since_).count());
        for (std::size_t left = bytes; left > 0;) {
            const std::size_t packet = std::min(left, kPacket);
            left -= packet;
            ++packets_;
            if (queued_bytes_ + packet > buffer_bytes()) {
                ++lost_;
                continue;
            }
            queue_.push_back({now_, packet});
            queued_bytes_ += packet;
            in_flight_ += packet;
        }
        bytes_sent_ += bytes;
        ++pictures_;
        if (paced_) rc_.note_handed_over(now_, bytes_sent_);
        if (rc_.step_due(now_))
            rc_.step(
                now_,
                LinkReading{srtt_, latest_rtt_, min_rtt_, {packets_, lost_}, acked_, bytes_sent_, pictures_});
    }

    LinkModel link_;
    Content content_;
    bool paced_;
    Clock::time_point t0_{std::chrono::seconds(1000)};
    Clock::time_point now_ = t0_;
    Clock::time_point next_picture_ = t0_;
    RateController rc_;
    std::deque<Queued> queue_;
    std::size_t queued_bytes_ = 0;
    double budget_ = 0;
    std::deque<Ack> acks_;
    std::chrono::nanoseconds srtt_{0}, latest_rtt_{0}, min_rtt_{0};
    std::uint64_t packets_ = 0, lost_ = 0, acked_ = 0, delivered_ = 0, bytes_sent_ = 0, pictures_ = 0;
    std::uint64_t in_flight_ = 0;  // queued or on the way back as an acknowledgement; lost ones leave at once
    double link_wait_max_ = 0;

    std::vector<double> queue_ms_, queue_at_;  // per picture since `observe`
    std::uint64_t delivered_from_ = 0, pictures_from_ = 0, lost_from_ = 0;
    Clock::time_point observed_since_ = t0_;
};

TEST(RateRuleOnALink, ADeepBufferKeepsAShortQueueWhileTheLinkIsUsed) {
    struct Case {
        const char* name;
        LinkModel link;
        Content content;
        double min_pictures_per_second;
        double min_share_used;  // of the link
    };
    const Case cases[] = {
        {"1.5 Mbit/s, 400 ms buffer", {1500, 400ms, 2ms}, {60, 0}, 59, 0.7},
        {"4 Mbit/s, 400 ms buffer, 40 ms round trip", {4000, 400ms, 40ms}, {60, 0}, 59, 0.7},
        {"4 Mbit/s, 1 s buffer", {4000, 1000ms, 10ms}, {60, 0}, 59, 0.7},
        // Pictures that cannot be made smaller than 2 KB: 60 a second are
        // within the link, but above the share of a low bitrate.
        {"2 Mbit/s, 400 ms buffer, pictures of at least 2 KB", {2000, 400ms, 5ms}, {60, 2000}, 59, 0.45},
        // Moving pictures of at least 7 KB, 30 a second: 1.7 Mbit/s at any
        // bitrate; only fewer pictures fit.
        {"1.5 Mbit/s, 400 ms buffer, moving pictures above the link",
         {1500, 400ms, 2ms},
         {30, 7000},
         20,
         0.7},
        // Moving pictures of at least 6.2 KB, 30 a second: what the link
        // carries, at any bitrate. A queue that the steps down do not
        // shrink is still ours, as the encoder sends more than asked.
        {"1.5 Mbit/s, 400 ms buffer, moving pictures as large as the link",
         {1500, 400ms, 2ms},
         {30, 6200},
         20,
         0.7},
        // A screen that changes 30 times a second sends half of a rate
        // sized for 60 pictures: the rule keeps to what it delivered.
        {"1.5 Mbit/s, 400 ms buffer, 30 pictures a second", {1500, 400ms, 2ms}, {30, 0}, 29, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation sim(c.link, c.content);
        // The start's first seconds are judged in a test of their own
        // (below); from then on the queue stays short.
        sim.run_for(6s);
        sim.observe();
        sim.run_for(60s);
        // The wait a picture sees before its first byte goes out.
        EXPECT_LT(sim.queue_percentile(0.95), 100) << "max " << sim.queue_max();
        EXPECT_LT(sim.queue_max(), 150);
        EXPECT_EQ(sim.lost(), 0u);
        // The link stays in use and the pictures keep coming.
        EXPECT_GT(sim.delivered_kbps(), c.min_share_used * c.link.kbps);
        EXPECT_GE(sim.pictures_per_second(), c.min_pictures_per_second);
    }
}

TEST(RateRuleOnALink, AFastLinkRisesToTheCeilingWithoutAQueue) {
    Simulation sim({100'000, 400ms, 1ms}, {60, 0});
    sim.observe();
    sim.run_for(60s);
    EXPECT_EQ(sim.rc().target(), (RateTarget{RateController::kMaxKbps, 60}));
    EXPECT_LT(sim.queue_max(), 5);
    EXPECT_GE(sim.pictures_per_second(), 59);
}

TEST(RateRuleOnALink, AQueueFromALinkThatSlowsDrainsWithinTheNextSecondAndTheRateRisesAfterIt) {
    Simulation sim({8000, 400ms, 10ms}, {60, 0});
    sim.run_for(20s);
    const std::uint32_t before = sim.rc().bitrate_kbps();
    EXPECT_GT(before, 6000u);
    // The link falls to less than the stream: the buffer fills with what
    // was sized for the old rate until the rule sees the queue.
    sim.set_link({5000, 400ms, 10ms});
    sim.observe();
    sim.run_for(10s);
    const auto episodes = sim.episodes_above(20, 250);
    ASSERT_FALSE(episodes.empty());
    std::string seen;
    for (const auto& [at, length] : episodes)
        seen += " " + std::to_string(int(at)) + "+" + std::to_string(int(length));
    // Above the limit for at most a step to notice and the next second to
    // drain; once, not again and again.
    EXPECT_LT(episodes.front().second, 1300) << seen;
    EXPECT_LE(episodes.size(), 3u) << seen;
    EXPECT_LT(sim.queue_max(), 300) << seen;
    EXPECT_EQ(sim.lost(), 0u);
    // Within a second of notice the rate is what the link carries, and stays near it.
    EXPECT_GT(sim.delivered_kbps(), 0.7 * 5000);
    // The link comes back: the rate climbs again.
    sim.set_link({8000, 400ms, 10ms});
    sim.run_for(30s);
    EXPECT_GT(sim.rc().bitrate_kbps(), 3000u);
}

TEST(RateRuleOnALink, ALongerPathIsNoQueueToDrain) {
    // The round trip rises for good (a new route) on a link that carries
    // everything: the rule steps down (twice at most, while the smoothed
    // round trip still climbs), sees that the delay does not shrink
    // although it sends less, takes it as the path's and grows again
    // instead of falling to its floor.
    Simulation sim({50'000, 400ms, 20ms}, {60, 0});
    sim.run_for(5s);
    const std::uint32_t before = sim.rc().bitrate_kbps();
    sim.set_link({50'000, 400ms, 80ms});
    std::uint32_t lowest = before;
    for (int i = 0; i < 60; ++i) {
        sim.run_for(250ms);
        lowest = std::min(lowest, sim.rc().bitrate_kbps());
    }
    EXPECT_GE(lowest, before * 3 / 5);
    EXPECT_GT(sim.rc().bitrate_kbps(), lowest);
    EXPECT_EQ(sim.rc().target().fps, 60u);
}

// The start on links of every kind, the first picture a keyframe of 21 KB
// (a 720p one at the probe's rate): on a thin link with a deep buffer the
// first seconds' pictures wait little longer than the keyframe's own time
// on the link, as they do afterwards (starting at 6000 kbit/s, they waited
// 370-570 ms, and the 1.5 Mbit/s link dropped hundreds of packets).
TEST(RateRuleOnALink, TheStartFindsTheLinkBeforeItsBufferFills) {
    struct Case {
        const char* name;
        LinkModel link;
        Content content;
        double max_wait_ms;  // what any picture of the first 3 s waits before its first byte goes out
    };
    const Case cases[] = {
        {"1.5 Mbit/s, 400 ms buffer", {1500, 400ms, 2ms}, {60, 0, 21'000}, 150},
        // Just below the probe (what a 1.5 Mbit/s link carries of QUIC's
        // payload): nearly 7/8 of it delivered, but the pictures wait
        // behind each other.
        {"1.4 Mbit/s, 400 ms buffer", {1400, 400ms, 2ms}, {60, 0, 21'000}, 150},
        // Pictures the encoder cannot make smaller than 7 KB, 30 a second:
        // more than the link at any bitrate. Only fewer pictures help, and
        // the frame rate is held half a second after the first step down.
        {"1.5 Mbit/s, 400 ms buffer, moving pictures above the link", {1500, 400ms, 2ms}, {30, 7000, 21'000},
         200},
        {"4 Mbit/s, 400 ms buffer, 40 ms round trip", {4000, 400ms, 40ms}, {60, 0, 21'000}, 150},
        {"2 Mbit/s, 1 s buffer", {2000, 1000ms, 10ms}, {60, 0, 21'000}, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation sim(c.link, c.content);
        sim.observe();
        sim.run_for(3s);
        EXPECT_LT(sim.queue_max(), c.max_wait_ms);
        EXPECT_EQ(sim.lost(), 0u);
        // And the link is used: at least half of it over those seconds.
        EXPECT_GT(sim.delivered_kbps(), 0.5 * c.link.kbps);
    }
}

// A deep buffer at the start, a keyframe of 24 KB first (128 ms on a
// 1.5 Mbit/s link) and moving pictures after it that the encoder cannot
// make smaller than the link nearly carries: the pictures are held until
// the keyframe is nearly through instead of queueing behind it, so none
// waits long before its first byte goes out, no control message waits
// much longer than the keyframe's own time, and the pictures keep their
// rate. Taken as soon as due, the same pictures wait behind the keyframe
// and each other for about 100 ms.
TEST(RateRuleOnALink, PicturesWaitForTheFirstKeyframeRatherThanQueueBehindIt) {
    struct Case {
        const char* name;
        LinkModel link;
        Content content;
        double max_picture_wait_ms;  // over the first 3 s
        double min_pictures_rate;    // a second, from the second second on
    };
    const Case cases[] = {
        // 4.7 KB at 30 a second: 1130 kbit/s, three quarters of the link.
        {"1.5 Mbit/s, 400 ms buffer, coarsest pictures within the link",
         {1500, 400ms, 2ms},
         {30, 4'700, 24'000},
         50,
         29},
        // 6 KB at 30 a second: all the link carries.
        {"1.5 Mbit/s, 400 ms buffer, coarsest pictures as large as the link",
         {1500, 400ms, 2ms},
         {30, 6'000, 24'000},
         70,
         29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulation sim(c.link, c.content);
        Simulation unpaced(c.link, c.content, RateController::kProbeStartKbps, false);
        sim.observe();
        unpaced.observe();
        sim.run_for(1s);
        unpaced.run_for(3s);
        const double first_second = sim.queue_max();
        sim.observe();
        sim.run_for(2s);
        const double paced_wait = std::max(first_second, sim.queue_max());
        EXPECT_LT(paced_wait, c.max_picture_wait_ms);
        // A Pong waits the keyframe's own time at most, and a little.
        EXPECT_LT(sim.link_wait_max(), 140);
        EXPECT_GE(sim.pictures_per_second(), c.min_pictures_rate);
        EXPECT_EQ(sim.lost(), 0u);
        EXPECT_GT(unpaced.queue_max(), paced_wait + 30);
    }
}

// A fast link is at the rate the rule starts from (6000 kbit/s) within a
// few tenths of a second of the probe's start, as without it.
TEST(RateRuleOnALink, AFastLinkIsAtTheStartRateWithinAFewTenthsOfASecond) {
    for (const std::uint32_t probe : {0u, RateController::kProbeStartKbps}) {
        SCOPED_TRACE(testing::Message() << "probe from " << probe);
        Simulation sim({100'000, 400ms, 1ms}, {60, 0, 60'000}, probe);
        std::chrono::milliseconds reached{-1};
        for (std::chrono::milliseconds t{0}; t < 2s && reached.count() < 0; t += 10ms) {
            sim.run_for(10ms);
            if (sim.rc().target().kbps >= RateController::kStartKbps) reached = t + 10ms;
        }
        EXPECT_GE(reached.count(), 0);
        EXPECT_LE(reached, 300ms);
        EXPECT_FALSE(sim.rc().probe_kbps().has_value());
    }
}

}  // namespace
}  // namespace kestavon::session

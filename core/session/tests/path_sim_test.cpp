// The rate control on simulated paths on virtual time: a controlled session
// and a scripted controller on two endpoints joined by a SimLink, the fake
// backend's pictures, the session's and the transport's limits all on one
// virtual clock. What a path does to the stream (a loss burst and the rise
// after it, a thin path with a deep buffer, a steady path's rises) happens
// the same way in every run, however loaded the machine: time passes only
// where the code waits for it. adaptation_test.cpp shows the same on real
// sockets over a shaped path between network namespaces.

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controlled_fixture.h"
#include "session/rate_controller.h"
#include "support/general/co_assert.h"
#include "support/net/sim_link/sim_bed.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::session::testing {
namespace {

using namespace asio::experimental::awaitable_operators;
using Message = protocol::ControlMessage;
using testsupport::PathShape;
using testsupport::SimBed;
using testsupport::SimLink;
using Clock = rt::Clock;

constexpr std::uint8_t kControlledHost = 1;
constexpr std::uint8_t kControllerHost = 2;

PathShape path(int kbps, std::chrono::milliseconds delay, std::chrono::milliseconds buffer, double loss = 0) {
    PathShape p;
    p.delay = delay;
    p.rate_bytes_per_second = static_cast<std::uint64_t>(kbps) * 1000 / 8;
    p.buffer_bytes = static_cast<std::size_t>(p.rate_bytes_per_second * buffer.count() / 1000);
    p.loss = loss;
    return p;
}

// The encoder's sequence number the fake backend writes into each access
// unit (after a start code and the NAL header): which encode a picture is.
std::optional<std::uint64_t> encoder_sequence(const net::VideoFrame& f) {
    if (f.payload.size() < 13) return std::nullopt;
    std::uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s |= std::uint64_t{f.payload.data()[5 + i]} << (8 * i);
    return s;
}

struct Arrived {
    Clock::time_point at;
    std::uint64_t encoder_sequence;
};

struct Reported {
    Clock::time_point at;
    std::uint32_t kbps;
};

// One session granted by the owner over the bed's link: the controlled side
// at host 1, the controller at host 2. Its pictures are read as a controller
// reads them, and each arrival is noted with its virtual time.
struct SimSession {
    std::shared_ptr<net::DeviceEndpoint> controlled_ep, controller_ep;
    std::unique_ptr<testsupport::ScriptedController> controller;
    std::optional<rt::Sender<CallSignal>> calls;
    std::optional<rt::Receiver<SessionEvent>> events;
    std::optional<rt::TaskHandle<SessionResult>> session;
    std::optional<rt::TaskHandle<void>> reader;
    bool reading = true;
    std::vector<Arrived> arrivals;
};

class PathSimTest : public ::testing::Test {
protected:
    PathSimTest() {
        context_.access_handler = access_;
        context_.lockout = std::make_shared<security::Lockout>();
        context_.timings = quick_timings();
        context_.timings.clock = clock();
        access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(false, true));
    }

    const rt::Clock* clock() const { return bed_->vt().clock().get(); }
    // A new link and virtual clock for the next case of a table: the
    // backend is to be made again on it (use_backend).
    void fresh_bed(std::uint64_t seed = 5) {
        backend_.reset();
        bed_ = std::make_unique<SimBed>(seed);
        context_.timings.clock = clock();
    }
    Clock::time_point now() const { return clock()->now(); }

    void use_backend(testsupport::FakeBackendConfig config) {
        config.clock = clock();
        backend_ = std::make_shared<testsupport::FakeBackend>(std::move(config));
        context_.backend = backend_;
    }

    // The path from the controlled side to the controller; back it is
    // `delay` without a bottleneck.
    void shape(PathShape towards_controller) {
        bed_->network().shape(SimLink::host(kControlledHost), SimLink::host(kControllerHost),
                              towards_controller);
        PathShape back;
        back.delay = towards_controller.delay;
        bed_->network().shape(SimLink::host(kControllerHost), SimLink::host(kControlledHost), back);
    }
    // The same while the endpoints run.
    void reshape(PathShape towards_controller) {
        bed_->link().with_network([&](testsupport::SimNetwork& n) {
            n.shape(SimLink::host(kControlledHost), SimLink::host(kControllerHost), towards_controller);
        });
    }

    asio::awaitable<std::unique_ptr<SimSession>> open() {
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        const auto controlled_key = identity::DeviceKey::generate();
        const auto controller_key = identity::DeviceKey::generate();
        auto g = std::make_unique<SimSession>();
        g->controlled_ep = bed_->endpoint(kControlledHost, controlled_key);
        g->controller_ep = bed_->endpoint(kControllerHost, controller_key);
        auto [dialled, accepted] = co_await (
            net::dial(g->controller_ep, SimBed::address(kControlledHost), controlled_key.public_key()) &&
            net::accept_connection(g->controlled_ep));
        if (!dialled.ok() || !accepted || !accepted->ok()) throw std::runtime_error("keine Verbindung");
        auto [events_tx, events_rx] = rt::channel<SessionEvent>(64);
        auto [calls_tx, calls_rx] = rt::channel<CallSignal>(32);
        SessionContext context = context_;
        context.own_key = controlled_key.public_key();
        auto body = [connection = std::move(*accepted).value(), context = std::move(context),
                     events = std::move(events_tx), calls = std::move(calls_rx)]() mutable {
            return run_controlled_session(connection, std::move(context), events, std::move(calls));
        };
        g->session.emplace(rt::spawn(ex, std::move(body), "controlled session"));
        g->calls.emplace(std::move(calls_tx));
        g->events.emplace(std::move(events_rx));
        g->controller = std::make_unique<testsupport::ScriptedController>(
            std::move(dialled).value(), controller_key.public_key(), clock());
        (void)co_await g->controller->greet(std::nullopt);
        (void)co_await g->controller->send(testsupport::approval_request());
        auto granted = co_await g->controller->receive(5s);
        if (!granted.ok() || !granted->has_auth_result() || !granted->auth_result().has_granted())
            throw std::runtime_error("die Session wurde nicht gewährt");
        auto read = [s = g.get(), this]() -> asio::awaitable<void> {
            while (s->reading) {
                auto f = co_await s->controller->next_frame(500ms);
                if (!f) continue;
                if (auto seq = encoder_sequence(*f)) s->arrivals.push_back({now(), *seq});
            }
        };
        g->reader.emplace(rt::spawn(ex, std::move(read), "frames"));
        co_return g;
    }

    // The bitrates the session reports over the next `length`.
    asio::awaitable<std::vector<Reported>> observe(SimSession& s, std::chrono::milliseconds length) {
        std::vector<Reported> seen;
        const Clock::time_point end = now() + length;
        while (now() < end) {
            auto stats = co_await s.controller->receive_kind(Message::kStats, 1s);
            if (stats.ok()) seen.push_back({now(), stats->stats().bitrate_kbps()});
        }
        co_return seen;
    }

    // The owner disconnects; the session ends.
    asio::awaitable<void> close(SimSession& s) {
        s.reading = false;
        (void)co_await s.reader->join();
        s.calls.reset();
        auto ended = co_await rt::with_timeout(*clock(), 5s, s.session->join());
        if (!ended.ok()) throw std::runtime_error("die Session endet nicht");
    }

    // How old each picture that arrived from `from` on was, in milliseconds
    // of virtual time: from its capture to its arrival at the controller.
    std::vector<std::int64_t> ages(const std::vector<Arrived>& arrivals, Clock::time_point from) const {
        const auto encodes = backend_->encodes();
        std::vector<std::int64_t> out;
        for (const Arrived& a : arrivals) {
            if (a.at < from || a.encoder_sequence == 0 || a.encoder_sequence > encodes.size()) continue;
            const auto captured = encodes[a.encoder_sequence - 1].captured_at;
            out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(a.at - captured).count());
        }
        return out;
    }

    static std::string text(const std::vector<Reported>& r) {
        std::string out;
        for (const auto& x : r) out += " " + std::to_string(x.kbps);
        return out;
    }

    std::unique_ptr<SimBed> bed_ = std::make_unique<SimBed>(5);
    std::shared_ptr<ScriptedAccessHandler> access_ = std::make_shared<ScriptedAccessHandler>();
    std::shared_ptr<testsupport::FakeBackend> backend_;
    SessionContext context_;
};

// A burst of loss takes the bitrate below what the path carries while it
// lasts; once it is over, the bitrate grows again.
struct LossCase {
    const char* tag;  // the case's name among the tests
    const char* name;
    int kbps;
    std::chrono::milliseconds delay;
    double loss;
};
class PathSimLossBurst : public PathSimTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(PathSimLossBurst, ALossBurstTakesTheBitrateDownAndItGrowsBackAfterIt) {
    const LossCase& c = GetParam();
    SCOPED_TRACE(c.name);
    fresh_bed();
    testsupport::FakeBackendConfig config;
    config.frame_interval = 33ms;
    config.sized_for_fps = 25;  // 7200 kbit/s at the start rate of 6000
    use_backend(std::move(config));
    context_.timings.rate_step = 100ms;
    context_.timings.rate_stable = 300ms;
    shape(path(c.kbps, c.delay, 30ms));

    std::vector<Reported> before, burst, after;
    bed_->vt().run(
        [&]() -> asio::awaitable<void> {
            auto s = co_await open();
            before = co_await observe(*s, 1500ms);
            reshape(path(c.kbps, c.delay, 30ms, c.loss));
            burst = co_await observe(*s, 2s);
            reshape(path(c.kbps, c.delay, 30ms));
            after = co_await observe(*s, 4s);
            co_await close(*s);
        },
        60s);
    const std::string seen = "before:" + text(before) + " | burst:" + text(burst) + " | after:" + text(after);
    ASSERT_FALSE(before.empty()) << seen;
    ASSERT_FALSE(burst.empty()) << seen;
    ASSERT_FALSE(after.empty()) << seen;
    // Losses are declared a round trip or so after they happened.
    std::vector<Reported> burst_and_after = burst;
    burst_and_after.insert(burst_and_after.end(), after.begin(),
                           after.begin() + std::min<std::size_t>(5, after.size()));
    const auto lowest =
        std::min_element(burst_and_after.begin(), burst_and_after.end(),
                         [](const Reported& a, const Reported& b) { return a.kbps < b.kbps; });
    EXPECT_LT(lowest->kbps, static_cast<std::uint32_t>(c.kbps / 2)) << seen;
    EXPECT_LT(lowest->kbps, before.back().kbps) << seen;
    std::uint32_t highest_after = 0;
    for (const auto& r : after)
        if (r.at > lowest->at) highest_after = std::max(highest_after, r.kbps);
    EXPECT_GT(highest_after, lowest->kbps + lowest->kbps / 5) << seen;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSimLossBurst,
    ::testing::Values(
        LossCase{"QuarterLost8Mbit5ms", "a quarter lost, 8 Mbit/s, 5 ms each way", 8000, 5ms, 0.25},
        LossCase{"TenthLost8Mbit40ms", "a tenth lost, 8 Mbit/s, 40 ms each way", 8000, 40ms, 0.10},
        LossCase{"TwentiethLost12Mbit20ms", "a twentieth lost, 12 Mbit/s, 20 ms each way", 12000, 20ms,
                 0.05}),
    [](const auto& info) { return std::string(info.param.tag); });

// A stream that offers several times what a thin path with a deep buffer
// carries must not fill that buffer, nor a queue of its own: the pictures'
// age at the controller stays near the path's own delay, and a Ping's Pong
// is not held behind seconds of pictures.
struct ThinCase {
    const char* tag;  // the case's name among the tests
    const char* name;
    int kbps;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds buffer;
};
class PathSimThinDeepBuffer : public PathSimTest, public ::testing::WithParamInterface<ThinCase> {};

TEST_P(PathSimThinDeepBuffer, AThinDeepBufferedPathKeepsPicturesYoungAndPongsPrompt) {
    const ThinCase& c = GetParam();
    SCOPED_TRACE(c.name);
    fresh_bed();
    testsupport::FakeBackendConfig config;
    config.frame_interval = 16ms;
    config.sized_for_fps = 30;  // at the start rate 25 KB a picture every 16 ms: several times the path
    use_backend(std::move(config));
    context_.timings.rate_step = 100ms;
    context_.timings.rate_stable = 300ms;
    shape(path(c.kbps, c.delay, c.buffer));

    std::vector<Arrived> arrivals;
    Clock::time_point counted_from{};
    std::optional<Clock::duration> pong_after;
    bed_->vt().run(
        [&]() -> asio::awaitable<void> {
            auto s = co_await open();
            co_await clock()->sleep_for(2500ms);
            counted_from = now();
            const Clock::time_point ping_at = now();
            (void)co_await s->controller->send(testsupport::ping(1, std::nullopt));
            auto pong = co_await s->controller->receive_kind(Message::kPong, 5s);
            if (pong.ok()) pong_after = now() - ping_at;
            co_await clock()->sleep_for(2500ms);
            co_await close(*s);
            arrivals = s->arrivals;
        },
        60s);
    ASSERT_TRUE(pong_after.has_value()) << "no Pong";
    std::vector<std::int64_t> a = ages(arrivals, counted_from);
    // Pictures kept coming: the path is used, not starved.
    ASSERT_GT(a.size(), 10u);
    std::sort(a.begin(), a.end());
    const std::int64_t median = a[a.size() / 2];
    const std::int64_t highest = a.back();
    const auto pong_ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pong_after).count();
    // Measured here: Pongs after 22-54 ms, ages 35-48 ms at the median
    // and 89-115 ms at most. A stream that fills the buffer (the queue
    // rule switched off) gives Pongs after 189-346 ms and ages of
    // 250-480 ms at the median.
    const std::string seen = "Pong after " + std::to_string(pong_ms) + " ms, ages: median " +
                             std::to_string(median) + " ms, highest " + std::to_string(highest) + " ms";
    EXPECT_LT(pong_ms, 150) << seen;
    EXPECT_LT(median, 150) << seen;
    EXPECT_LT(highest, 300) << seen;
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSimThinDeepBuffer,
    ::testing::Values(ThinCase{"TwoMbit400msBuffer", "2 Mbit/s, 400 ms buffer, 10 ms each way", 2000, 10ms,
                               400ms},
                      ThinCase{"OneAndAHalfMbit400msBuffer", "1.5 Mbit/s, 400 ms buffer, 20 ms each way",
                               1500, 20ms, 400ms},
                      ThinCase{"FourMbit1sBuffer", "4 Mbit/s, 1 s buffer, 5 ms each way", 4000, 5ms, 1000ms}),
    [](const auto& info) { return std::string(info.param.tag); });

// On a steady path the bitrate grows by a tenth after each calm time,
// 6000 -> 6600 -> 7260 -> 7986 kbit/s, the encoder takes each rise without a
// keyframe, and a longer round trip changes nothing of it. With the real
// time limits: virtual time makes their seconds cost nothing.
struct SteadyCase {
    const char* tag;  // the case's name among the tests
    const char* name;
    std::chrono::milliseconds delay;
};
class PathSimSteadyPath : public PathSimTest, public ::testing::WithParamInterface<SteadyCase> {};

TEST_P(PathSimSteadyPath, ASteadyPathGrowsTheRateByATenthAfterEachCalmTime) {
    const SteadyCase& c = GetParam();
    SCOPED_TRACE(c.name);
    fresh_bed();
    testsupport::FakeBackendConfig config;
    // Pictures 60 a second, each sized for 30: the path delivers more
    // than the rate, so what was delivered never holds a rise back.
    config.frame_interval = 16ms;
    config.sized_for_fps = 30;
    use_backend(std::move(config));
    const Timings defaults;
    context_.timings.rate_step = defaults.rate_step;
    context_.timings.rate_stable = defaults.rate_stable;
    shape(path(50'000, c.delay, 100ms));

    std::vector<Reported> seen;
    Clock::time_point started{};
    bed_->vt().run(
        [&]() -> asio::awaitable<void> {
            auto s = co_await open();
            started = now();
            seen = co_await observe(*s, 10'500ms);
            co_await close(*s);
        },
        60s);
    // The moments each new rate was first reported.
    std::vector<Reported> rises;
    for (const auto& r : seen)
        if (rises.empty() || rises.back().kbps != r.kbps) rises.push_back(r);
    std::string text_of;
    for (const auto& r : rises)
        text_of +=
            " " + std::to_string(r.kbps) + "@" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(r.at - started).count());
    ASSERT_GE(rises.size(), 4u) << text_of;
    const std::uint32_t expected[] = {6000, 6600, 7260, 7986};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rises[i].kbps, expected[i]) << text_of;
    for (std::size_t i = 2; i < 4; ++i) {
        const auto gap = rises[i].at - rises[i - 1].at;
        EXPECT_GE(gap, defaults.rate_stable - context_.timings.stats_interval) << text_of;
        EXPECT_LE(gap, defaults.rate_stable + 2 * defaults.rate_step + context_.timings.stats_interval)
            << text_of;
    }
    const auto encodes = backend_->encodes();
    ASSERT_FALSE(encodes.empty());
    EXPECT_TRUE(encodes.front().keyframe);
    EXPECT_EQ(std::count_if(encodes.begin(), encodes.end(), [](const auto& e) { return e.keyframe; }), 1);
}
INSTANTIATE_TEST_SUITE_P(Cases, PathSimSteadyPath,
                         ::testing::Values(SteadyCase{"OneMsEachWay", "1 ms each way", 1ms},
                                           SteadyCase{"TwentyMsEachWay", "20 ms each way", 20ms},
                                           SteadyCase{"EightyMsEachWay", "80 ms each way", 80ms}),
                         [](const auto& info) { return std::string(info.param.tag); });

// The stream starts by probing the path: the encoder is opened at the
// probe's rate and, while the path carries what it is given, asked for
// double that step by step up to the start rate, without a keyframe; the
// statistics report the start rate all along. (StreamingTaskTest shows the
// same on loopback, where a loaded machine may end the probe early.)
struct ProbeCase {
    const char* tag;  // the case's name among the tests
    const char* name;
    std::chrono::milliseconds delay;
};
class PathSimStartProbe : public PathSimTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(PathSimStartProbe, AFastPathTakesTheStartProbeToTheStartRateWithoutAKeyframe) {
    const ProbeCase& c = GetParam();
    SCOPED_TRACE(c.name);
    fresh_bed();
    testsupport::FakeBackendConfig config;
    config.frame_interval = 16ms;
    config.sized_for_fps = 30;  // each picture as large as the rate allows: the probe is filled
    use_backend(std::move(config));
    shape(path(50'000, c.delay, 100ms));

    std::vector<Reported> seen;
    bed_->vt().run(
        [&]() -> asio::awaitable<void> {
            auto s = co_await open();
            seen = co_await observe(*s, 1'500ms);
            co_await close(*s);
        },
        60s);
    const auto opened = backend_->opened_encoders();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].kbps, RateController::kProbeStartKbps);
    // Steps in which the path showed no room yet ask for the probe again.
    std::vector<std::uint32_t> asked;
    for (const auto& r : backend_->rates())
        if (r.kbps != RateController::kProbeStartKbps && (asked.empty() || asked.back() != r.kbps))
            asked.push_back(r.kbps);
    EXPECT_EQ(asked, (std::vector<std::uint32_t>{3000, 6000}));
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_EQ(r.kbps, RateController::kStartKbps) << text(seen);
    const auto encodes = backend_->encodes();
    EXPECT_EQ(std::count_if(encodes.begin(), encodes.end(), [](const auto& e) { return e.keyframe; }), 1);
}
INSTANTIATE_TEST_SUITE_P(Cases, PathSimStartProbe,
                         ::testing::Values(ProbeCase{"OneMsEachWay", "1 ms each way", 1ms},
                                           ProbeCase{"FortyMsEachWay", "40 ms each way", 40ms}),
                         [](const auto& info) { return std::string(info.param.tag); });

}  // namespace
}  // namespace kestavon::session::testing

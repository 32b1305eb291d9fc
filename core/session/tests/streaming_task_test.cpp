// The streaming task with the fake backend, sending over real QUIC on
// loopback to a reader of video frame streams: headers, keyframes, commands,
// pause and resume, caps, rate steps, statistics and every way it ends.

#include "session/streaming_task.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/clock.h"
#include "runtime/coroutine_frame_warning.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "support/general/co_assert.h"
#include "support/remote/fake_backend.h"
#include "support/session/scripted_controller.h"

namespace kestavon::session {
namespace {

using namespace std::chrono_literals;
using Outcome = rt::Result<void, SessionError>;
using testsupport::monitor_record;

// One streaming task and the controller end reading its frames.
struct Streaming {
    explicit Streaming(testsupport::DevicePair p) : pair(std::move(p)) {}

    testsupport::DevicePair pair;
    std::optional<testsupport::ScriptedController> reader;
    std::optional<rt::Sender<StreamCommand>> commands;
    std::optional<rt::Receiver<protocol::Stats>> stats;
    std::optional<rt::WatchReceiver<remote::FramePlacement>> placement;
    std::optional<rt::TaskHandle<Outcome>> task;

    asio::awaitable<void> command(StreamCommand c) { (void)co_await commands->send(std::move(c)); }

    // Sends `c` while the task waits for a picture and returns once the task
    // has taken it (its capture abandoned) and, unless `c` pauses, applied it
    // (its next capture waits).
    asio::awaitable<void> command_taken(testsupport::FakeBackend& backend, StreamCommand c) {
        const bool pauses =
            std::holds_alternative<stream::SetQuality>(c) && std::get<stream::SetQuality>(c).paused;
        if (!co_await backend.until([&] { return backend.waiting_captures() == 1; }, 5s))
            throw std::runtime_error("der Streaming-Task wartet auf kein Bild");
        const int abandoned = backend.abandoned_captures();
        co_await command(std::move(c));
        auto taken = [&] {
            return backend.abandoned_captures() > abandoned && (pauses || backend.waiting_captures() == 1);
        };
        if (!co_await backend.until(taken, 5s))
            throw std::runtime_error("der Streaming-Task nimmt den Befehl nicht");
    }

    asio::awaitable<std::optional<net::VideoFrame>> frame(std::chrono::milliseconds limit = 2s) {
        co_return co_await reader->next_frame(limit);
    }

    asio::awaitable<Outcome> result() {
        auto joined = co_await rt::with_timeout(3s, task->join());
        if (!joined.ok() || !joined->ok()) throw std::runtime_error("der Streaming-Task endet nicht");
        co_return std::move(*joined).value();
    }
};

class StreamingTaskTest : public ::testing::Test {
protected:
    void use_backend(testsupport::FakeBackendConfig config) {
        backend_ = std::make_shared<testsupport::FakeBackend>(std::move(config));
    }

    asio::awaitable<std::unique_ptr<Streaming>> start() {
        const net::Timings transport{};
        testsupport::DevicePair pair = co_await testsupport::connect_devices(transport);
        auto r = std::make_unique<Streaming>(std::move(pair));
        r->reader.emplace(r->pair.controller, r->pair.controller_key.public_key());

        auto capturer = backend_->open_capturer();
        if (!capturer.ok()) throw std::runtime_error("kein Capturer");
        auto [commands_tx, commands_rx] = rt::channel<StreamCommand>(STREAM_COMMAND_CAPACITY);
        auto [stats_tx, stats_rx] = rt::channel<protocol::Stats>(STREAM_STATS_CAPACITY);
        rt::WatchSender<remote::FramePlacement> placement(remote::FramePlacement{0, 0, 1, 1});
        r->placement.emplace(placement.subscribe());
        r->commands.emplace(std::move(commands_tx));
        r->stats.emplace(std::move(stats_rx));

        StreamingTask task{std::move(capturer).value(), backend_, std::move(commands_rx), std::move(placement),
                           std::move(stats_tx), r->pair.controlled.connection, protocol::PATH_KIND_LAN, timings_};
        task.probe_from_kbps = probe_from_kbps_;
        auto body = [task = std::move(task)]() mutable { return run_streaming_task(std::move(task)); };
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        r->task.emplace(rt::spawn(ex, std::move(body), "streaming"));
        co_return r;
    }

    void run(std::function<asio::awaitable<void>()> body) {
        auto outcome = runtime_.block_on([&]() -> asio::awaitable<void> { co_await body(); });
        if (!outcome.ok()) FAIL() << outcome.error().description();
    }

    video::CapturedFrame picture(std::uint32_t w, std::uint32_t h, bool cursor) {
        video::CapturedFrame f;
        f.captured_at = std::chrono::steady_clock::now();
        f.data = rt::SharedBytes(std::vector<std::uint8_t>(std::size_t{w} * h * 4, 9));
        f.width = w;
        f.height = h;
        f.left = 10;
        f.top = 20;
        f.cursor_visible = cursor;
        f.cursor_x = 0.25f;
        f.cursor_y = 0.75f;
        return f;
    }

    // On loopback a loaded machine's stalls look like a queue building up in
    // front of the link, which would take the rate down in the middle of a
    // test about something else: here no queue is ever seen. The queue rules
    // have tests of their own (the rate controller's, the adaptation's).
    static Timings without_queue_rule() {
        Timings t;
        t.rate_queue_delay = std::chrono::hours(1);
        return t;
    }

    rt::Runtime runtime_{rt::RuntimeOptions{2, 2}};
    std::shared_ptr<testsupport::FakeBackend> backend_ = std::make_shared<testsupport::FakeBackend>();
    Timings timings_ = without_queue_rule();
    // The start as the rate rule's own, without the probe (which has tests
    // of its own, in the rate controller's and below), so that the rates
    // these tests expect are the rule's.
    std::uint32_t probe_from_kbps_ = 0;
};

TEST_F(StreamingTaskTest, HeadersCarryTheEncodedSizeTheCursorAndACountFromOne) {
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        const auto before = rt::unix_millis_now();
        backend_->push_frame(picture(1921, 1081, false));
        backend_->push_frame(picture(1921, 1081, true));

        auto first = co_await r->frame();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->sequence, 1u);
        EXPECT_TRUE(first->keyframe);
        EXPECT_EQ(first->width, 1920u);
        EXPECT_EQ(first->height, 1080u);
        EXPECT_FALSE(first->pointer.has_value());
        EXPECT_GE(first->captured_at_ms, before);
        EXPECT_LE(first->captured_at_ms, rt::unix_millis_now());
        // The access unit exactly as the encoder made it.
        EXPECT_EQ(first->payload.size(), 13u);
        EXPECT_EQ(first->payload[4], 0x65);

        auto second = co_await r->frame();
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->sequence, 2u);
        EXPECT_FALSE(second->keyframe);
        CO_ASSERT_TRUE(second->pointer.has_value());
        EXPECT_FLOAT_EQ(second->pointer->x, 0.25f);
        EXPECT_FLOAT_EQ(second->pointer->y, 0.75f);
        // The placement is the picture's own size, odd or not.
        EXPECT_EQ(r->placement->get(), (remote::FramePlacement{10, 20, 1921, 1081}));

        // The encoder was opened for the first picture at the start rate.
        const auto opened = backend_->opened_encoders();
        CO_ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].width, 1921u);
        EXPECT_EQ(opened[0].kbps, 6000u);
        EXPECT_EQ(opened[0].fps, 60u);

        co_await r->command(stream::Stop{});
        auto result = co_await r->result();
        EXPECT_TRUE(result.ok());
    });
}

// A picture the encoder skips to keep to its bitrate goes out on no stream:
// the controller would take an empty one for a broken picture. The count
// starts without a gap, and the keyframe the first picture asked for comes
// with the next.
TEST_F(StreamingTaskTest, APictureTheEncoderSkipsIsNotSent) {
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        backend_->skip_next_encode();
        backend_->push_frame(picture(640, 360, false));
        backend_->push_frame(picture(640, 360, false));
        backend_->push_frame(picture(640, 360, false));

        auto first = co_await r->frame();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->sequence, 1u);
        EXPECT_TRUE(first->keyframe);
        EXPECT_EQ(first->payload.size(), 13u);
        auto second = co_await r->frame();
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->sequence, 2u);
        EXPECT_FALSE(second->keyframe);

        // At least the skip and the two sent: on a loaded machine the skipped
        // picture may go again before the next is taken.
        const auto encodes = backend_->encodes();
        CO_ASSERT_TRUE(encodes.size() >= 2u);
        EXPECT_TRUE(encodes[0].force_keyframe);
        EXPECT_FALSE(encodes[0].keyframe);  // skipped
        EXPECT_TRUE(encodes[1].keyframe);

        co_await r->command(stream::Stop{});
        auto result = co_await r->result();
        EXPECT_TRUE(result.ok());
    });
}

// The screen stays still after a picture the encoder skipped: the capturer
// has nothing newer to give until its unchanged window runs out, so the
// skipped picture goes again a frame later, once, instead of the change
// showing seconds late.
TEST_F(StreamingTaskTest, APictureTheEncoderSkipsGoesAgainWhenNothingNewerComes) {
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        backend_->skip_next_encode();
        backend_->push_frame(picture(640, 360, false));

        auto first = co_await r->frame();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->sequence, 1u);
        EXPECT_TRUE(first->keyframe);  // the one the skipped picture asked for
        // Sent, the picture waits for the screen's next change like any other.
        CO_ASSERT_TRUE(co_await backend_->until([&] { return backend_->waiting_captures() == 1; }, 5s));
        const auto encodes = backend_->encodes();
        CO_ASSERT_EQ(encodes.size(), 2u);
        EXPECT_FALSE(encodes[0].keyframe);  // skipped
        EXPECT_EQ(encodes[1].width, 640u);

        co_await r->command(stream::Stop{});
        auto result = co_await r->result();
        EXPECT_TRUE(result.ok());
    });
}

TEST_F(StreamingTaskTest, MonitorChangesAndKeyframeRequestsForceAKeyframe) {
    testsupport::FakeBackendConfig config;
    config.monitors = {monitor_record(0, 0, 64, 48, false), monitor_record(1, 64, 32, 32, true)};
    use_backend(std::move(config));
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        backend_->push_picture(1);
        auto first = co_await r->frame();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->monitor, 1u);  // starts on the primary monitor

        co_await r->command_taken(*backend_, stream::RequestKeyframe{});
        backend_->push_picture(2);
        auto requested = co_await r->frame();
        CO_ASSERT_TRUE(requested.has_value());
        EXPECT_TRUE(requested->keyframe);

        // A monitor that does not exist changes nothing.
        co_await r->command_taken(*backend_, stream::SelectMonitor{5});
        backend_->push_picture(3);
        auto same = co_await r->frame();
        CO_ASSERT_TRUE(same.has_value());
        EXPECT_FALSE(same->keyframe);
        EXPECT_EQ(same->monitor, 1u);

        co_await r->command_taken(*backend_, stream::SelectMonitor{0});
        backend_->push_picture(4);
        auto other = co_await r->frame();
        CO_ASSERT_TRUE(other.has_value());
        EXPECT_TRUE(other->keyframe);
        EXPECT_EQ(other->monitor, 0u);
        EXPECT_EQ(other->width, 64u);
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());
    });
}

TEST_F(StreamingTaskTest, PauseLosesCommandsAndResumingForcesAKeyframeWithoutTheNewCaps) {
    testsupport::FakeBackendConfig config;
    config.monitors = {monitor_record(0, 0, 64, 48, true), monitor_record(1, 64, 32, 32, false)};
    use_backend(std::move(config));
    timings_.rate_step = 1ms;
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        backend_->push_picture(1);
        CO_ASSERT_TRUE((co_await r->frame()).has_value());

        co_await r->command_taken(*backend_, stream::SetQuality{true, 0, 0});
        backend_->push_picture(2);
        // Nothing goes out while paused (a bounded wait for something not to
        // happen, which also sees the task into its paused wait before the
        // commands below come).
        EXPECT_FALSE((co_await r->frame(150ms)).has_value());
        co_await r->command(stream::SelectMonitor{1});
        co_await r->command(stream::RequestKeyframe{});
        co_await r->command(stream::SetQuality{true, 1000, 10});
        co_await r->command(stream::SetQuality{false, 3000, 24});
        auto resumed = co_await r->frame();
        CO_ASSERT_TRUE(resumed.has_value());
        EXPECT_TRUE(resumed->keyframe);
        EXPECT_EQ(resumed->monitor, 0u);
        EXPECT_TRUE(backend_->selected_monitors().empty());
        // The rate step after it did not apply the caps that came with the resume.
        backend_->push_picture(3);
        CO_ASSERT_TRUE((co_await r->frame()).has_value());
        const auto rates = backend_->rates();
        CO_ASSERT_FALSE(rates.empty());
        EXPECT_EQ(rates.back().kbps, 6000u);
        EXPECT_EQ(rates.back().fps, 60u);
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());
    });
}

TEST_F(StreamingTaskTest, CapsLimitTheEncoderFromTheNextStepButNotTheReportedRate) {
    testsupport::FakeBackendConfig config;
    config.frame_interval = 5ms;
    use_backend(std::move(config));
    timings_.rate_step = 20ms;
    timings_.stats_interval = 50ms;
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        co_await r->command(stream::SetQuality{false, 3000, 0});
        // A step after the command takes the cap; the steps before it, if
        // any, are not capped. A busy machine may take its time.
        auto capped = [&] {
            const auto rates = backend_->rates();
            return !rates.empty() && rates.back().kbps != 6000u;
        };
        (void)co_await backend_->until(capped, 10s);
        const auto rates = backend_->rates();
        CO_ASSERT_FALSE(rates.empty());
        EXPECT_EQ(rates.back().kbps, 3000u);
        EXPECT_EQ(rates.back().fps, 60u);
        auto stats = co_await r->stats->receive();
        CO_ASSERT_TRUE(stats.has_value());
        EXPECT_EQ(stats->bitrate_kbps(), 6000u);
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());
    });
}

TEST_F(StreamingTaskTest, SteadyPathGrowsTheRateAndTheEncoderTakesItWithoutAKeyframe) {
    testsupport::FakeBackendConfig config;
    config.frame_interval = 2ms;
    // Pictures sized for 5 a second every 2 ms: the path delivers more than
    // the rate, as long as the sending side keeps up.
    config.sized_for_fps = 5;
    use_backend(std::move(config));
    timings_.rate_step = 5ms;
    timings_.rate_stable = 40ms;
    // Pictures of 150 KB every 2 ms: on a loaded machine's loopback under
    // the sanitizers their acknowledgements can take longer than the
    // pacing's short queue, which would step the rate down; the pacing is
    // tested on its own.
    timings_.rate_pace_queue = 10s;
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        auto distinct = [&] {
            std::vector<testsupport::RateCall> out;
            for (const auto& c : backend_->rates())
                if (out.empty() || out.back().kbps != c.kbps) out.push_back(c);
            return out;
        };
        // Read as a controller does: what is delivered bounds the rise. The
        // limit only guards against a hang: round-trip jumps of a loaded
        // machine restart the calm time, so the rises may take long.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (distinct().size() < 4 && std::chrono::steady_clock::now() < end)
            (void)co_await r->frame(100ms);
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());

        // Three rises from 6000, each by a tenth (6600, 7260, 7986) or less
        // where a slowed sender delivered less than the rate; none costs a
        // keyframe: only the first picture is one.
        const auto rates = distinct();
        CO_ASSERT_TRUE(rates.size() >= 4u);
        EXPECT_EQ(rates[0].kbps, 6000u);
        for (std::size_t i = 1; i < 4; ++i) {
            EXPECT_GT(rates[i].kbps, rates[i - 1].kbps) << i;
            EXPECT_LE(rates[i].kbps, rates[i - 1].kbps + rates[i - 1].kbps / 10) << i;
        }
        const auto encodes = backend_->encodes();
        CO_ASSERT_FALSE(encodes.empty());
        EXPECT_TRUE(encodes.front().keyframe);
        EXPECT_EQ(std::count_if(encodes.begin(), encodes.end(), [](const auto& e) { return e.keyframe; }), 1);
    });
}

// The task starts with the rate rule's probe: the encoder is opened at the
// probe's rate and, as the link carries what it is given, asked for double
// that step by step towards the rule's start rate, without a keyframe; the
// statistics report the rate itself all along. Over loopback a loaded
// machine's stalls look like a queue and may end the probe early (the
// statistics then say so); that a fast path always takes it to the start
// rate is shown on virtual time (PathSimTest).
TEST_F(StreamingTaskTest, TheStartProbesTheLinkFromALowRate) {
    testsupport::FakeBackendConfig config;
    config.frame_interval = 2ms;
    config.sized_for_fps = 60;  // each picture as large as the rate allows: the probe is filled
    use_backend(std::move(config));
    probe_from_kbps_ = RateController::kProbeStartKbps;
    timings_.stats_interval = 20ms;
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        auto at_rate = [&] {
            const auto rates = backend_->rates();
            return !rates.empty() && rates.back().kbps == RateController::kStartKbps;
        };
        // Until the encoder is asked for the start rate, or the statistics
        // show that the probe ended below it. A machine too loaded to fill
        // the probe holds it where it is (as a still screen would), so the
        // watch is bounded; what was asked until then is checked below.
        bool ended_below = false;
        const auto watch_until = std::chrono::steady_clock::now() + 5s;
        while (!at_rate() && std::chrono::steady_clock::now() < watch_until) {
            auto stats = co_await rt::with_timeout(500ms, r->stats->receive());
            if (!stats.ok()) continue;  // no picture went meanwhile
            CO_ASSERT_TRUE(stats->has_value());
            if ((*stats)->bitrate_kbps() != RateController::kStartKbps) {
                // The probe's last rise the link carried became the rate.
                ended_below = true;
                EXPECT_LT((*stats)->bitrate_kbps(), RateController::kStartKbps);
                break;
            }
        }
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());

        const auto opened = backend_->opened_encoders();
        CO_ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].kbps, RateController::kProbeStartKbps);
        // Steps in which the link showed no room yet ask for the probe again.
        std::vector<std::uint32_t> asked;
        for (const auto& c : backend_->rates())
            if (c.kbps != RateController::kProbeStartKbps && (asked.empty() || asked.back() != c.kbps))
                asked.push_back(c.kbps);
        // Up to where the probe got, it rose by doublings.
        const std::vector<std::uint32_t> way_up{3000, 6000};
        if (at_rate()) {
            EXPECT_EQ(asked, way_up);
        } else if (!ended_below) {
            EXPECT_LE(asked.size(), way_up.size());
            for (std::size_t i = 0; i < std::min(asked.size(), way_up.size()); ++i) EXPECT_EQ(asked[i], way_up[i]);
        }
        const auto encodes = backend_->encodes();
        EXPECT_EQ(std::count_if(encodes.begin(), encodes.end(), [](const auto& e) { return e.keyframe; }), 1);
    });
}

TEST_F(StreamingTaskTest, EndsWithSuccessOnStopOrAClosedCommandChannel) {
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        r->commands.reset();
        EXPECT_TRUE((co_await r->result()).ok());
        EXPECT_EQ(backend_->capturers_open(), 0);
    });
}

// The stream for the next picture is opened while the picture is awaited.
// When the task ends first, that stream is reset: a peer that reads every
// stream it is given never finds an empty frame stream.
TEST_F(StreamingTaskTest, AStreamOpenedAheadAndNeverUsedIsResetNotFinishedEmpty) {
    // Everything a stream brought, and how it ended.
    struct Read {
        std::size_t bytes = 0;
        std::optional<net::StreamFailure::Kind> failure;
    };
    auto read_whole = [](net::RecvStream& s) -> asio::awaitable<Read> {
        Read r;
        std::vector<std::uint8_t> buf(64 * 1024);
        for (;;) {
            auto n = co_await s.read_some(buf);
            if (!n.ok()) {
                r.failure = n.error().kind;
                co_return r;
            }
            if (*n == 0) co_return r;
            r.bytes += *n;
        }
    };
    run([&]() -> asio::awaitable<void> {
        auto r = co_await start();
        auto& in = r->pair.controller.connection;
        backend_->push_picture(1);
        auto first = co_await rt::with_timeout(5s, net::accept_uni_stream(in));
        CO_ASSERT_TRUE(first.ok() && first->ok());
        const Read frame = co_await read_whole(***first);
        EXPECT_FALSE(frame.failure.has_value());
        EXPECT_GE(frame.bytes, 4u);
        // The controlled side's second unidirectional stream (id 7, RFC 9000
        // numbering) is the one opened ahead for a picture that never comes.
        auto& out = r->pair.controlled.connection;
        // Nothing tells when the task has opened it (a real transport on
        // loopback, the task on the runtime's threads): looked for every 2 ms.
        bool opened = false;
        for (int i = 0; i < 2500 && !opened; ++i) {
            opened = co_await out->keeps_stream(7);
            if (!opened) co_await rt::sleep_for(2ms);
        }
        CO_ASSERT_TRUE(opened);
        co_await r->command(stream::Stop{});
        EXPECT_TRUE((co_await r->result()).ok());

        auto second = co_await rt::with_timeout(5s, net::accept_uni_stream(in));
        CO_ASSERT_TRUE(second.ok() && second->ok());
        const Read ahead = co_await read_whole(***second);
        EXPECT_EQ(ahead.bytes, 0u);
        EXPECT_EQ(ahead.failure, net::StreamFailure::Kind::Reset) << "an empty frame stream reached the peer";
    });
}

TEST_F(StreamingTaskTest, FailuresEndTheTaskWithTheirErrors) {
    struct Case {
        const char* name;
        std::function<void(testsupport::FakeBackend&)> arrange;
        bool close_connection;
        std::string error;
    };
    const Case cases[] = {
        {"capture", [](testsupport::FakeBackend& b) { b.push_capture_error(remote::CaptureError::failed("weg")); }, false,
         "Bildschirmaufnahme: Aufnahme fehlgeschlagen: weg"},
        {"encoder cannot be opened",
         [](testsupport::FakeBackend& b) {
             b.fail_open_encoder(video::VideoError::encoder("kaputt"));
             b.push_picture(1);
         },
         false, "Video: Encoder-Fehler: kaputt"},
        {"encoding",
         [](testsupport::FakeBackend& b) {
             b.fail_next_encode(video::VideoError::encoder("kaputt"));
             b.push_picture(1);
         },
         false, "Video: Encoder-Fehler: kaputt"},
        {"connection gone", [](testsupport::FakeBackend& b) { b.push_picture(1); }, true, "Netzwerk: Verbindung beendet: "},
    };
    for (const Case& c : cases) {
        backend_ = std::make_shared<testsupport::FakeBackend>();
        run([&]() -> asio::awaitable<void> {
            auto r = co_await start();
            if (c.close_connection) {
                net::close_connection(r->pair.controlled.connection, "weg");
                (void)co_await r->pair.controlled.connection->closed();
            }
            c.arrange(*backend_);
            auto result = co_await r->result();
            CO_ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << c.name << ": " << result.error().message();
        });
    }
}

}  // namespace
}  // namespace kestavon::session

// The running phase of a controlled session against a scripted controller
// over real QUIC: what the controller may do by the permissions granted,
// pings, call signals both ways, statistics, input placement, and every way
// the session ends.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "controlled_fixture.h"
#include "runtime/watch.h"
#include "session/controlled_loop.h"
#include "session/stream_command.h"
#include "support/general/co_assert.h"
#include "support/general/log_capture.h"
#include "support/net/memory_stream.h"

namespace kestavon::session::testing {
namespace {

using testsupport::monitor_record;

using Message = protocol::ControlMessage;
using Body = Message::BodyCase;

class ControlledLoopTest : public ControlledSessionTest {
protected:
    // A session approved with `granted`, Granted already read.
    asio::awaitable<std::unique_ptr<Session>> granted(protocol::Permissions p) {
        access_->answer(ScriptedAccessHandler::Answer::Allow, std::move(p));
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        auto g = co_await s->controller->receive(2s);
        if (!g.ok() || !g->has_auth_result() || !g->auth_result().has_granted())
            throw std::runtime_error("kein Granted");
        co_return s;
    }
};

// Sends `m`, then a Ping, and waits for its Pong: by then `m` was handled.
asio::awaitable<void> send_and_settle(testsupport::ScriptedController& c, Message m, std::uint64_t seq) {
    (void)co_await c.send(std::move(m));
    (void)co_await c.send(testsupport::ping(seq, std::nullopt));
    for (;;) {
        auto pong = co_await c.receive_kind(Body::kPong, 3s);
        if (!pong.ok()) throw std::runtime_error("kein Pong");
        if (pong->pong().seq() == seq) co_return;
    }
}

Message action(std::int32_t kind) {
    Message m;
    m.mutable_request_action()->set_action(static_cast<protocol::ActionKind>(kind));
    return m;
}
Message clipboard() {
    Message m;
    m.mutable_clipboard_text()->set_text("x");
    return m;
}
Message stray_hello() {
    Message m;
    m.mutable_hello()->set_nonce("n");
    return m;
}
Message stray_hello_ack() {
    Message m;
    m.mutable_hello_ack()->set_nonce("n");
    return m;
}
Message stray_auth_result() {
    Message m;
    m.mutable_auth_result()->mutable_error()->set_code(protocol::ERROR_CODE_INTERNAL);
    return m;
}
Message select_first_monitor() {
    Message m;
    m.mutable_select_monitor()->set_index(0);
    return m;
}
// Below the start's probe too, so that the encoder is asked for the cap
// itself whether the probe still lasts or not.
constexpr std::uint32_t kCappedKbps = 1000;
Message cap_the_rate() {
    Message m;
    m.mutable_set_quality()->set_max_kbps(kCappedKbps);
    return m;
}

// What became of one message.
enum class Effect { Injected, Refused, ActionLogged, Forwarded, Silent };
// How a forwarded message shows in the streaming task.
enum class Reach { None, KeyframeForced, MonitorSelected, RateCapped };

struct Row {
    const char* message;
    Message (*make)();
    Effect view_only, control, control_and_view_only, restart_only, clipboard_only, shutdown_only;
    Reach reach = Reach::None;
};

constexpr Effect Inj = Effect::Injected, Ref = Effect::Refused, Log = Effect::ActionLogged, Fwd = Effect::Forwarded,
                 Sil = Effect::Silent;

const Row kTable[] = {
    {"InputEvent", [] { return testsupport::input_move(0.5f, 0.5f); }, Ref, Inj, Ref, Ref, Ref, Ref},
    {"Screenshot", [] { return action(1); }, Log, Log, Log, Ref, Ref, Ref},
    {"Lock", [] { return action(2); }, Ref, Log, Ref, Ref, Ref, Ref},
    {"Restart", [] { return action(3); }, Ref, Ref, Ref, Log, Ref, Ref},
    {"Shutdown", [] { return action(4); }, Ref, Ref, Ref, Ref, Ref, Log},
    {"RequestKeyframe", [] { return action(5); }, Fwd, Fwd, Fwd, Fwd, Fwd, Fwd, Reach::KeyframeForced},
    {"action 0", [] { return action(0); }, Ref, Ref, Ref, Ref, Ref, Ref},
    {"action 9", [] { return action(9); }, Ref, Ref, Ref, Ref, Ref, Ref},
    {"ClipboardText", clipboard, Ref, Ref, Ref, Ref, Sil, Ref},
    {"SelectMonitor", select_first_monitor, Fwd, Fwd, Fwd, Fwd, Fwd, Fwd, Reach::MonitorSelected},
    {"SetQuality", cap_the_rate, Fwd, Fwd, Fwd, Fwd, Fwd, Fwd, Reach::RateCapped},
    {"Hello after the opening", stray_hello, Ref, Ref, Ref, Ref, Ref, Ref},
    {"HelloAck after the opening", stray_hello_ack, Ref, Ref, Ref, Ref, Ref, Ref},
    {"AuthProof after the opening", testsupport::approval_request, Ref, Ref, Ref, Ref, Ref, Ref},
    {"AuthResult after the opening", stray_auth_result, Ref, Ref, Ref, Ref, Ref, Ref},
    {"Stats", [] {
         Message m;
         m.mutable_stats()->set_rtt_ms(1);
         return m;
     },
     Sil, Sil, Sil, Sil, Sil, Sil},
    {"Pong", [] {
         Message m;
         m.mutable_pong()->set_seq(1);
         return m;
     },
     Sil, Sil, Sil, Sil, Sil, Sil},
    {"Error", [] {
         Message m;
         m.mutable_error()->set_code(protocol::ERROR_CODE_INTERNAL);
         return m;
     },
     Sil, Sil, Sil, Sil, Sil, Sil},
    {"no body", [] { return Message(); }, Sil, Sil, Sil, Sil, Sil, Sil},
};

// Where the backend's records stood before a message was sent.
struct Marks {
    std::size_t selections, encodes, rates;
};
Marks marks_of(const testsupport::FakeBackend& b) {
    return {b.selected_monitors().size(), b.encodes().size(), b.rates().size()};
}

// Whether the streaming task acted on a forwarded message since `before`. A
// successful monitor choice forces a keyframe as well, so no keyframe it asked
// for is left over for a later row.
bool reached(Reach r, const testsupport::FakeBackend& b, const Marks& before) {
    const auto encodes = b.encodes();
    const auto rates = b.rates();
    const bool forced = std::any_of(encodes.begin() + static_cast<std::ptrdiff_t>(before.encodes), encodes.end(),
                                    [](const testsupport::EncodeCall& e) { return e.force_keyframe; });
    switch (r) {
        case Reach::None: return false;
        case Reach::KeyframeForced: return forced;
        case Reach::MonitorSelected: return b.selected_monitors().size() > before.selections && forced;
        case Reach::RateCapped:
            return std::any_of(rates.begin() + static_cast<std::ptrdiff_t>(before.rates), rates.end(),
                               [](const testsupport::RateCall& c) { return c.kbps == kCappedKbps; });
    }
    return false;
}

TEST_F(ControlledLoopTest, EveryMessageIsHandledByThePermissionsGranted) {
    struct Grant {
        const char* name;
        protocol::Permissions permissions;
        Effect Row::*column;
    };
    const Grant grants[] = {
        {"view only", permissions(false, true), &Row::view_only},
        {"remote control", permissions(true, false), &Row::control},
        {"remote control and view only", permissions(true, true), &Row::control_and_view_only},
        {"restart only", permissions(false, false, false, true), &Row::restart_only},
        {"clipboard only", permissions(false, false, true), &Row::clipboard_only},
        {"shutdown only", permissions(false, false, false, false, true), &Row::shutdown_only},
    };
    // Every sent picture is a rate step, so a new cap shows at the next one.
    context_.timings.rate_step = 1ms;
    context_.timings.rate_start_step = 1ms;
    // Stalls of a loaded machine look like a queue in front of the loopback
    // link; a step down below the cap would hide it.
    context_.timings.rate_queue_delay = std::chrono::hours(1);
    for (const Grant& g : grants) {
        testsupport::LogCapture log("kestavon_session::controlled");
        run([&]() -> asio::awaitable<void> {
            auto s = co_await granted(g.permissions);
            std::uint8_t fill = 0;
            // The streaming task acts between pictures: each one pushed is
            // read by the controller before the next.
            auto one_picture = [&]() -> asio::awaitable<bool> {
                backend_->push_picture(++fill);
                auto frame = co_await s->controller->next_frame(2s);
                co_return frame.has_value();
            };
            // The opening keyframe is not one a row asked for.
            const std::size_t encodes_at_start = backend_->encodes().size();
            CO_ASSERT_TRUE(co_await one_picture());
            std::function<bool()> opening_encoded = [&] {
                return backend_->encodes().size() > encodes_at_start;
            };
            CO_ASSERT_TRUE(co_await backend_->until(std::move(opening_encoded), 10s));

            std::uint64_t seq = 100;
            for (const Row& row : kTable) {
                const Effect want = row.*(g.column);
                const std::size_t injected_before = backend_->injections().size();
                const Marks marks_before = marks_of(*backend_);
                const std::string log_before = log.text();
                // A message for the streaming task is sent while it waits for
                // a picture: it abandons that capture when the command comes
                // and waits for the next one once it has applied it.
                if (want == Effect::Forwarded) {
                    std::function<bool()> capturing = [&] { return backend_->waiting_captures() == 1; };
                    CO_ASSERT_TRUE(co_await backend_->until(std::move(capturing), 10s));
                }
                const int abandoned_before = backend_->abandoned_captures();
                co_await send_and_settle(*s->controller, row.make(), ++seq);
                const std::string logged = log.text().substr(log_before.size());
                const bool injected = backend_->injections().size() > injected_before;
                const bool refused = logged.find("Nachricht ohne Berechtigung verworfen code=PermissionDenied") !=
                                     std::string::npos;
                const bool action_logged = logged.find("Aktion noch nicht verfügbar other=") != std::string::npos;
                EXPECT_EQ(injected, want == Effect::Injected) << g.name << " / " << row.message;
                EXPECT_EQ(refused, want == Effect::Refused) << g.name << " / " << row.message;
                EXPECT_EQ(action_logged, want == Effect::ActionLogged) << g.name << " / " << row.message;
                if (want == Effect::Forwarded) {
                    std::function<bool()> applied = [&] {
                        return backend_->abandoned_captures() > abandoned_before &&
                               backend_->waiting_captures() == 1;
                    };
                    EXPECT_TRUE(co_await backend_->until(std::move(applied), 10s))
                        << g.name << " / " << row.message << " did not reach the streaming task";
                    // The next picture shows it (a rate cap at the rate step
                    // that follows its sending).
                    CO_ASSERT_TRUE(co_await one_picture());
                    std::function<bool()> acted = [&] { return reached(row.reach, *backend_, marks_before); };
                    EXPECT_TRUE(co_await backend_->until(std::move(acted), 10s))
                        << g.name << " / " << row.message << " did not act on the next picture";
                }
            }
            (void)co_await s->controller->send(testsupport::bye(0, ""));
            (void)co_await s->result();
        });
    }
}

TEST_F(ControlledLoopTest, AllowedActionIsLoggedByName) {
    testsupport::LogCapture log("kestavon_session::controlled");
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, false, false, true));
        co_await send_and_settle(*s->controller, action(3), 1);
        EXPECT_NE(log.text().find("info Aktion noch nicht verfügbar other=Restart"), std::string::npos) << log.text();
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        (void)co_await s->result();
    });
}

TEST_F(ControlledLoopTest, PingIsAnsweredWithItsSeqAndSentAtUnchanged) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        (void)co_await s->controller->send(testsupport::ping(7, 1'700'000'000'123));
        auto pong = co_await s->controller->receive_kind(Body::kPong, 2s);
        CO_ASSERT_TRUE(pong.ok());
        EXPECT_EQ(pong->pong().seq(), 7u);
        EXPECT_TRUE(pong->pong().has_sent_at());
        EXPECT_EQ(pong->pong().sent_at().unix_millis(), 1'700'000'000'123u);

        (void)co_await s->controller->send(testsupport::ping(8, std::nullopt));
        pong = co_await s->controller->receive_kind(Body::kPong, 2s);
        CO_ASSERT_TRUE(pong.ok());
        EXPECT_EQ(pong->pong().seq(), 8u);
        EXPECT_FALSE(pong->pong().has_sent_at());
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        (void)co_await s->result();
    });
}

Message offer(std::size_t sdp_bytes) {
    Message m;
    m.mutable_call_signal()->set_offer(std::string(sdp_bytes, 'o'));
    return m;
}

TEST_F(ControlledLoopTest, CallSignalsTravelBothWaysWithinTheirSizeLimits) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        (void)s->events_so_far();  // Authenticating, Active

        // From the controller: oversize and empty signals are dropped.
        Message empty;
        empty.mutable_call_signal();
        Message ice;
        auto* candidate = ice.mutable_call_signal()->mutable_ice();
        candidate->set_candidate("candidate:1");
        candidate->set_sdp_mid(std::string(257, 'm'));
        Message ring;
        ring.mutable_call_signal()->set_ring(false);
        co_await send_and_settle(*s->controller, offer(65'537), 1);
        co_await send_and_settle(*s->controller, empty, 2);
        co_await send_and_settle(*s->controller, ice, 3);
        co_await send_and_settle(*s->controller, offer(65'536), 4);
        co_await send_and_settle(*s->controller, ring, 5);
        // Statistics may come in between on a slow run; only the signals count.
        std::vector<SessionEvent> events;
        for (SessionEvent& e : s->events_so_far())
            if (std::holds_alternative<event::CallSignal>(e)) events.push_back(std::move(e));
        CO_ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], SessionEvent(event::CallSignal{call::Offer{std::string(65'536, 'o')}}));
        EXPECT_EQ(events[1], SessionEvent(event::CallSignal{call::Ring{}}));

        // From the local user interface: written as they are, no size limit.
        CallSignal hangup = call::Hangup{};
        CallSignal local_ice = call::Ice{"candidate:2", std::string(300, 'm'), 3};
        (void)co_await s->calls->send(std::move(local_ice));
        (void)co_await s->calls->send(std::move(hangup));
        auto first = co_await s->controller->receive_kind(Body::kCallSignal, 2s);
        CO_ASSERT_TRUE(first.ok());
        EXPECT_EQ(first->call_signal().ice().candidate(), "candidate:2");
        EXPECT_EQ(first->call_signal().ice().sdp_mid().size(), 300u);
        EXPECT_EQ(first->call_signal().ice().sdp_mline_index(), 3u);
        auto second = co_await s->controller->receive_kind(Body::kCallSignal, 2s);
        CO_ASSERT_TRUE(second.ok());
        EXPECT_TRUE(second->call_signal().hangup());
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        (void)co_await s->result();
    });
}

TEST_F(ControlledLoopTest, StreamingStatisticsReachTheControllerAboutOnceAnInterval) {
    testsupport::FakeBackendConfig config;
    config.frame_interval = 10ms;
    use_backend(std::move(config));
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        // The pictures are read as a controller does: the peer may have only
        // as many frame streams open as are read, so unread ones would stop
        // the pictures, and their statistics, after a few.
        std::atomic<bool> reading{true};
        auto reader = [&]() -> asio::awaitable<void> {
            while (reading) (void)co_await s->controller->next_frame(200ms);
        };
        auto frames = rt::spawn(co_await asio::this_coro::executor, reader, "frames");
        const auto start = std::chrono::steady_clock::now();
        int received = 0;
        protocol::Stats last;
        while (std::chrono::steady_clock::now() - start < 1s) {
            auto stats = co_await s->controller->receive_kind(Body::kStats, 1s);
            if (!stats.ok()) break;
            last = stats->stats();
            ++received;
        }
        reading = false;
        (void)co_await frames.join();
        // At most one per 100 ms window (fewer on a slow machine: a window
        // closes with the picture sent after its end).
        EXPECT_GE(received, 3);
        EXPECT_LE(received, 11);
        EXPECT_EQ(last.encoder(), "Fake-H264");
        EXPECT_EQ(last.path(), protocol::PATH_KIND_LAN);
        EXPECT_EQ(last.bitrate_kbps(), 6000u);
        EXPECT_GT(last.fps_encode(), 0.0f);
        EXPECT_EQ(last.fps_capture(), last.fps_encode());
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        (void)co_await s->result();
    });
}

TEST_F(ControlledLoopTest, InputIsPlacedInTheLatestPicture) {
    testsupport::FakeBackendConfig config;
    config.monitors = {monitor_record(0, 0, 1920, 1080, true), monitor_record(1, 1920, 1280, 1024, false)};
    use_backend(std::move(config));
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(true, false));
        // Before any picture: the first monitor's size at 0, 0.
        co_await send_and_settle(*s->controller, testsupport::input_move(0.5f, 0.5f), 1);
        CO_ASSERT_EQ(backend_->injections().size(), 1u);
        EXPECT_EQ(backend_->injections()[0].placement, (remote::FramePlacement{0, 0, 1920, 1080}));

        Message select;
        select.mutable_select_monitor()->set_index(1);
        co_await send_and_settle(*s->controller, select, 2);
        // The fake takes a pushed picture from the monitor selected when it is
        // pushed: wait until the streaming task has switched.
        std::function<bool()> switched = [&] {
            const auto selected = backend_->selected_monitors();
            return !selected.empty() && selected.back() == 1u;
        };
        CO_ASSERT_TRUE(co_await backend_->until(std::move(switched), 10s));
        backend_->push_picture(7);
        auto frame = co_await s->controller->next_frame(2s);
        CO_ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->monitor, 1u);
        EXPECT_TRUE(frame->keyframe);
        co_await send_and_settle(*s->controller, testsupport::input_move(0.5f, 0.5f), 3);
        CO_ASSERT_EQ(backend_->injections().size(), 2u);
        EXPECT_EQ(backend_->injections()[1].placement, (remote::FramePlacement{1920, 0, 1280, 1024}));
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        (void)co_await s->result();
    });
}

// The fake backend with a capturer of the test's own.
class OwnCapturerBackend : public remote::PlatformBackend {
public:
    explicit OwnCapturerBackend(std::shared_ptr<testsupport::FakeBackend> inner) : inner_(std::move(inner)) {}

    rt::Result<std::unique_ptr<video::VideoEncoder>, video::VideoError> open_encoder(
        std::uint32_t w, std::uint32_t h, std::uint32_t kbps, std::uint32_t fps) const override {
        return inner_->open_encoder(w, h, kbps, fps);
    }
    rt::Result<std::unique_ptr<remote::InputInjector>, remote::InputError> open_input_injector() const override {
        return inner_->open_input_injector();
    }

private:
    std::shared_ptr<testsupport::FakeBackend> inner_;
};

// A screen that lists no monitor and whose capturer never has a picture.
class NoMonitorBackend final : public OwnCapturerBackend {
public:
    using OwnCapturerBackend::OwnCapturerBackend;

    rt::Result<std::unique_ptr<remote::ScreenCapturer>, remote::CaptureError> open_capturer() const override {
        return std::unique_ptr<remote::ScreenCapturer>(new Blank());
    }

private:
    class Blank final : public remote::ScreenCapturer {
    public:
        std::vector<remote::MonitorInfo> monitors() const override { return {}; }
        rt::Result<void, remote::CaptureError> select_monitor(std::uint32_t) override {
            return rt::err(remote::CaptureError::failed("kein Monitor"));
        }
        // Abandoned like a real attempt: as an error value.
        asio::awaitable<rt::Result<video::CapturedFrame, remote::CaptureError>> next_frame() override {
            asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            co_return rt::err(remote::CaptureError::failed("abgebrochen"));
        }
    };
};

TEST_F(ControlledLoopTest, InputOnAScreenWithoutMonitorsIsPlacedInOnePixelUntilAPictureCame) {
    context_.backend = std::make_shared<NoMonitorBackend>(backend_);
    access_->answer(ScriptedAccessHandler::Answer::Allow, permissions(true, false));
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        auto g = co_await s->controller->receive(2s);
        CO_ASSERT_TRUE(g.ok() && g->has_auth_result() && g->auth_result().has_granted());
        EXPECT_EQ(g->auth_result().granted().monitors_size(), 0);
        co_await send_and_settle(*s->controller, testsupport::input_move(0.5f, 0.5f), 1);
        CO_ASSERT_EQ(backend_->injections().size(), 1u);
        EXPECT_EQ(backend_->injections()[0].placement, (remote::FramePlacement{0, 0, 1, 1}));
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        auto result = co_await s->result();
        EXPECT_TRUE(result.ok());
    });
}

using StreamingBody = std::function<asio::awaitable<rt::Result<void, SessionError>>()>;

asio::awaitable<rt::Result<void, SessionError>> streams_no_more() {
    co_return rt::ok<SessionError>();
}
SessionError encoder_gone() {
    return SessionError::video_failed(video::VideoError::encoder("Encoder weg"));
}
asio::awaitable<rt::Result<void, SessionError>> fails_with_its_error() {
    co_return rt::err(encoder_gone());
}
asio::awaitable<rt::Result<void, SessionError>> throws() {
    throw std::runtime_error("Puffer kaputt");
    co_return rt::ok<SessionError>();
}

// The streaming task has no reason to end while the session runs: however it
// ends, the session ends with it, says how and stops it as after any end.
TEST_F(ControlledLoopTest, EndOfTheStreamingTaskEndsTheSession) {
    struct Case {
        const char* name;
        StreamingBody body;
        std::string ended_with;
    };
    const Case cases[] = {
        {"returns success", streams_no_more, "Session beendet: Error"},
        {"returns its error", fails_with_its_error, encoder_gone().message()},
        {"throws", throws, "Protokollfehler: Streaming-Task: Puffer kaputt"},
    };
    for (const Case& c : cases) {
        run([&]() -> asio::awaitable<void> {
            auto pipes = testsupport::memory_stream_pair();
            auto [commands_tx, commands_rx] = rt::channel<StreamCommand>(STREAM_COMMAND_CAPACITY);
            auto [stats_tx, stats_rx] = rt::channel<protocol::Stats>(STREAM_STATS_CAPACITY);
            auto [calls_tx, calls_rx] = rt::channel<CallSignal>(4);
            auto [events_tx, events_rx] = rt::channel<SessionEvent>(8);
            rt::WatchSender<remote::FramePlacement> placement(remote::FramePlacement{0, 0, 1, 1});
            const asio::any_io_executor ex = co_await asio::this_coro::executor;
            StreamingBody body = c.body;
            RunningSession running{std::move(pipes.a),       permissions(false, true), nullptr,
                                   std::move(commands_tx),   std::move(stats_rx),      placement.subscribe(),
                                   rt::spawn(ex, std::move(body), "streaming")};
            auto result = co_await run_controlled_loop(running, calls_rx, events_tx, context_.timings);
            CO_ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.ended_with) << c.name;
            auto stop = commands_rx.try_receive();
            EXPECT_TRUE(stop.ok() && std::holds_alternative<stream::Stop>(stop.value())) << c.name;
            // Nothing was said to the controller.
            EXPECT_EQ(pipes.a_to_b->writes(), 0u) << c.name;
        });
    }
}

TEST_F(ControlledLoopTest, ControllersByeEndsTheSessionCleanlyAndStopsStreaming) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(true, false));
        EXPECT_EQ(backend_->capturers_open(), 1);
        (void)co_await s->controller->send(testsupport::bye(9, "whatever"));
        auto result = co_await s->result();
        EXPECT_TRUE(result.ok());
        // The streaming task let go of the capturer, the session of the injector.
        std::function<bool()> released = [&] { return backend_->capturers_open() == 0; };
        EXPECT_TRUE(co_await backend_->until(std::move(released), 10s));
        EXPECT_EQ(backend_->injectors_open(), 0);
    });
}

TEST_F(ControlledLoopTest, LocalDisconnectSaysByeAndEndsWithLocalRequest) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        s->calls.reset();
        auto bye = co_await s->controller->receive_kind(Body::kBye, 2s);
        CO_ASSERT_TRUE(bye.ok());
        EXPECT_EQ(bye->bye().reason(), 0);
        EXPECT_EQ(bye->bye().detail(), "");
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Session beendet: LocalRequest");
    });
}

TEST_F(ControlledLoopTest, LocalDisconnectAfterThePeerIsGoneStillEndsWithLocalRequest) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        net::close_connection(s->pair.controller.connection, "weg");
        s->calls.reset();
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        // Whichever the loop saw first: the local request or the broken stream.
        const std::string m = result.error().message();
        EXPECT_TRUE(m == "Session beendet: LocalRequest" || m.rfind("Netzwerk: ", 0) == 0) << m;
    });
}

TEST_F(ControlledLoopTest, BrokenControlStreamEndsWithTheNetworkError) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        net::close_connection(s->pair.controller.connection, "weg");
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), SessionError::Kind::Network);
        EXPECT_EQ(end_reason_of(result.error()), EndReason::NetworkLost);
    });
}

TEST_F(ControlledLoopTest, StreamingFailureEndsTheSessionWithItsError) {
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        backend_->push_capture_error(remote::CaptureError::failed("X-Server weg"));
        auto result = co_await s->result();
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Bildschirmaufnahme: Aufnahme fehlgeschlagen: X-Server weg");
    });
}

// A capturer whose wait for a picture cannot be cancelled: a streaming task
// using it does not see Stop until the picture comes.
class DeafBackend final : public OwnCapturerBackend {
public:
    using OwnCapturerBackend::OwnCapturerBackend;

    rt::Result<std::unique_ptr<remote::ScreenCapturer>, remote::CaptureError> open_capturer() const override {
        return std::unique_ptr<remote::ScreenCapturer>(new Deaf(waiting_));
    }
    // Once a capturer waits for its picture; false when `limit` passed first.
    asio::awaitable<bool> until_waiting(std::chrono::milliseconds limit) const {
        auto seen = waiting_->subscribe();
        auto wait = [&]() -> asio::awaitable<void> {
            while (!seen.get_and_mark_seen()) (void)co_await seen.changed();
        };
        co_return (co_await rt::with_timeout(limit, wait())).ok();
    }

private:
    class Deaf final : public remote::ScreenCapturer {
    public:
        explicit Deaf(std::shared_ptr<rt::WatchSender<bool>> waiting) : waiting_(std::move(waiting)) {}
        std::vector<remote::MonitorInfo> monitors() const override {
            return {{0, "DEAF", 640, 480, 1.0f, true}};
        }
        rt::Result<void, remote::CaptureError> select_monitor(std::uint32_t) override {
            return rt::ok<remote::CaptureError>();
        }
        asio::awaitable<rt::Result<video::CapturedFrame, remote::CaptureError>> next_frame() override {
            asio::steady_timer t(co_await asio::this_coro::executor, 3s);
            waiting_->send(true);
            co_await t.async_wait(
                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            co_return rt::err(remote::CaptureError::failed("zu spät"));
        }

    private:
        std::shared_ptr<rt::WatchSender<bool>> waiting_;
    };
    std::shared_ptr<rt::WatchSender<bool>> waiting_ = std::make_shared<rt::WatchSender<bool>>(false);
};

TEST_F(ControlledLoopTest, TeardownWaitsNoLongerThanItsLimitForAStuckStreamingTask) {
    auto deaf = std::make_shared<DeafBackend>(backend_);
    context_.backend = deaf;
    run([&]() -> asio::awaitable<void> {
        auto s = co_await granted(permissions(false, true));
        // A Stop that comes before the capture started is seen at once.
        CO_ASSERT_TRUE(co_await deaf->until_waiting(10s));
        const auto start = std::chrono::steady_clock::now();
        (void)co_await s->controller->send(testsupport::bye(0, ""));
        auto result = co_await s->result();
        EXPECT_TRUE(result.ok());
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, context_.timings.streaming_stop - 50ms);
        EXPECT_LT(took, 2s);
    });
}

// The local user interface sends call signals larger than everything the
// transport takes while the controller reads nothing: 12 MB outgrow the
// controller's stream window and our send window, the loop parks on a
// write, and the call-signal channel fills behind it. Returns once it is
// full, which only happens with the loop parked (or closed, once the loop
// gave up on that write).
asio::awaitable<bool> park_on_a_controller_that_reads_nothing(Session& s) {
    for (int i = 0; i < 12; ++i) {
        CallSignal big = call::Offer{std::string(1'000'000, 'x')};
        if (!(co_await s.calls->send(std::move(big))).ok()) co_return false;
    }
    // Until the channel is full or closed (closed: the loop has already given
    // up on the write and ended); each ping sent lets the loop go on.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (std::uint64_t i = 0; std::chrono::steady_clock::now() < give_up; ++i) {
        // The controller keeps pinging; nothing answers it while parked.
        (void)co_await s.controller->send(testsupport::ping(i, std::nullopt));
        if (!s.calls->try_send(call::Ring{}).ok()) co_return true;
    }
    co_return false;
}

// A controller that pings and stops reading its control stream parks the
// loop on a write. The owner's stop ends the session anyway, at once and as
// a local request; without a stop the write gives up at its own limit.
TEST_F(ControlledLoopTest, AControllerThatStopsReadingCannotHoldTheSession) {
    struct Case {
        const char* name;
        bool stop;
        std::chrono::milliseconds control_write;
        const char* ended_with;
    };
    const Case cases[] = {
        {"the owner's stop", true, 30s, "Session beendet: LocalRequest"},
        {"the write's own limit", false, 1s, "Zeitüberschreitung: Steuerkanal nimmt nichts an"},
    };
    for (const Case& c : cases) {
        context_.timings.control_write = c.control_write;
        context_.stop = SessionStop{};
        run([&]() -> asio::awaitable<void> {
            auto s = co_await granted(permissions(false, true));
            CO_ASSERT_TRUE(co_await park_on_a_controller_that_reads_nothing(*s));
            if (c.stop) {
                EXPECT_FALSE(s->task->is_finished()) << c.name;
                context_.stop.request();
            }
            // Well inside the write limit of the stop case, far above what
            // the bounded Bye and stop take.
            auto result = co_await s->result(5s);
            CO_ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), c.ended_with) << c.name;
            // The streaming task let go of the capturer.
            std::function<bool()> released = [&] { return backend_->capturers_open() == 0; };
            EXPECT_TRUE(co_await backend_->until(std::move(released), 10s)) << c.name;
        });
    }
}

// A stop reaches the session in its opening too: here while the owner has
// not answered yet.
TEST_F(ControlledLoopTest, StopWhileTheOwnerDecidesEndsTheSessionAtOnce) {
    access_->answer(ScriptedAccessHandler::Answer::Never);
    context_.timings.owner_decision = 30s;
    run([&]() -> asio::awaitable<void> {
        auto s = co_await start();
        (void)co_await s->controller->greet(std::nullopt);
        (void)co_await s->controller->send(testsupport::approval_request());
        CO_ASSERT_TRUE(co_await access_->until_asked(1, 10s));
        context_.stop.request();
        auto result = co_await s->result(5s);
        CO_ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message(), "Session beendet: LocalRequest");
        EXPECT_EQ(backend_->capturers_open(), 0);
    });
}

}  // namespace
}  // namespace kestavon::session::testing

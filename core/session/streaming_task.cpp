#include "session/streaming_task.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "net/connect/peer_connection.h"
#include "net/framing/video_stream.h"
#include "runtime/overloaded.h"
#include "runtime/runtime.h"
#include "session/first_ready.h"
#include "session/rate_controller.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::session {
namespace {

using Clock = rt::Clock;
using Outcome = rt::Result<void, SessionError>;

// The application code a stream opened ahead and never used is reset with.
constexpr std::uint64_t kUnusedStream = 0;

PacketCounts counts_of(const net::quic::ConnectionReadings& r) {
    return {r.packets_sent, r.packets_lost};
}

// The transport's readings with what the task itself handed over.
LinkReading link_of(const net::quic::ConnectionReadings& r, std::uint64_t bytes_sent,
                    std::uint64_t pictures_sent) {
    return {r.rtt, r.latest_rtt, r.min_rtt, counts_of(r), r.bytes_acked, bytes_sent, pictures_sent};
}

std::uint32_t whole_millis(std::chrono::nanoseconds d) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// What one wait for a picture or a command yielded.
using Capture = rt::Result<video::CapturedFrame, remote::CaptureError>;
struct PictureArrived {
    std::optional<Capture> picture;
};
struct CommandArrived {
    std::optional<StreamCommand> command;  // none: every sender is gone
};
using Arrival = std::variant<std::monostate, PictureArrived, CommandArrived>;

// What one encode on the encoder's thread gave, and how long it took.
struct Encoded {
    rt::Result<video::EncodedFrame, video::VideoError> frame;
    std::uint32_t millis = 0;
};

// Pictures sent since the window began, for the statistics.
struct StatsWindow {
    Clock::time_point start;
    std::uint32_t frames = 0;

    float fps(Clock::time_point now) const {
        const double seconds = std::chrono::duration<double>(now - start).count();
        return seconds > 0 ? static_cast<float>(frames / seconds) : 0.0f;
    }
};

class Streamer {
public:
    explicit Streamer(StreamingTask task)
        : t_(std::move(task)),
          clock_(t_.timings.clock),
          rate_(clock_->now(), counts_of(t_.connection->readings()), t_.timings,
                t_.connection->readings().bytes_acked, t_.probe_from_kbps),
          window_{clock_->now()} {
        const auto monitors = t_.capturer->monitors();
        for (const auto& m : monitors) {
            if (m.primary) {
                monitor_ = m.index;
                break;
            }
        }
    }

    // A stream opened ahead for a picture that never came is abandoned, not
    // finished: finished, it would reach the peer as an empty frame stream.
    ~Streamer() {
        if (next_stream_) next_stream_->reset(kUnusedStream);
    }
    Streamer(const Streamer&) = delete;
    Streamer& operator=(const Streamer&) = delete;

    asio::awaitable<Outcome> run() {
        for (;;) {
            if (drain_commands() == Flow::End) co_return rt::ok<SessionError>();
            if (paused_) {
                if (co_await wait_for_resume() == Flow::End) co_return rt::ok<SessionError>();
                continue;
            }

            std::vector<Arrival> arrivals = co_await next_picture_or_command();
            for (Arrival& a : arrivals) {
                if (auto* c = std::get_if<CommandArrived>(&a)) {
                    if (!c->command || apply(std::move(*c->command)) == Flow::End)
                        co_return rt::ok<SessionError>();
                } else if (auto* p = std::get_if<PictureArrived>(&a)) {
                    // A picture that came with a pausing command is not sent.
                    if (paused_) continue;
                    if (!p->picture->ok())
                        co_return rt::err(SessionError::capture_failed(std::move(*p->picture).error()));
                    Outcome sent = co_await send_picture(std::move(*p->picture).value());
                    if (!sent.ok()) co_return sent;
                }
            }
        }
    }

private:
    enum class Flow { Go, End };

    Flow apply(StreamCommand command) {
        return std::visit(rt::Overloaded{
                              [&](stream::SelectMonitor& c) {
                                  if (t_.capturer->select_monitor(c.index).ok()) {
                                      monitor_ = c.index;
                                      keyframe_pending_ = true;
                                      skipped_.reset();  // of the monitor left
                                  }
                                  return Flow::Go;
                              },
                              [&](stream::RequestKeyframe&) {
                                  keyframe_pending_ = true;
                                  return Flow::Go;
                              },
                              [&](stream::SetQuality& c) {
                                  paused_ = c.paused;
                                  rate_.set_caps(c.max_kbps, c.max_fps);
                                  return Flow::Go;
                              },
                              [&](stream::Stop&) { return Flow::End; },
                          },
                          command);
    }

    Flow drain_commands() {
        for (;;) {
            auto next = t_.commands.try_receive();
            if (!next.ok()) return next.error() == rt::TryReceiveError::Closed ? Flow::End : Flow::Go;
            if (apply(std::move(next).value()) == Flow::End) return Flow::End;
        }
    }

    // While paused only resuming and stopping count; everything else is lost.
    asio::awaitable<Flow> wait_for_resume() {
        for (;;) {
            std::optional<StreamCommand> next = co_await t_.commands.receive();
            if (!next || std::holds_alternative<stream::Stop>(*next)) co_return Flow::End;
            if (auto* q = std::get_if<stream::SetQuality>(&*next); q && !q->paused) {
                paused_ = false;
                keyframe_pending_ = true;
                co_return Flow::Go;
            }
        }
    }

    asio::awaitable<std::vector<Arrival>> next_picture_or_command() {
        Branches<Arrival, 2> branches{
            [this]() -> asio::awaitable<Arrival> {
                // The next picture is taken only once the previous one has
                // left our side (within the congestion window): a picture
                // taken earlier would wait behind it and be stale when it
                // goes, the newest is what the screen needs. A command ends
                // this wait like the capture's; a lost connection shows at
                // the next stream.
                if (previous_) {
                    (void)co_await previous_->handed_over();
                    previous_.reset();
                    // From here on its bytes are the path's: the pacing
                    // counts its time in flight from now, not the wait for
                    // the congestion window before (a long path's slow
                    // start would look like a queue).
                    rate_.note_handed_over(clock_->now(), bytes_sent_);
                }
                // The stream is opened before the picture is taken, inside
                // this race: a peer that stops reading gives no new stream,
                // and a command must still end that wait. A failed open
                // shows when the picture is sent.
                if (!next_stream_) {
                    auto opened = co_await net::open_uni_stream(t_.connection);
                    if (opened.ok()) next_stream_ = std::move(opened).value();
                }
                // Pictures no faster than the frame rate the encoder is set
                // to: it sizes each picture for that rate, so a stream of
                // 30 pictures a second told 5 would send six times its
                // bitrate, which is what a lossy slow link makes it drop to.
                const Clock::time_point due = last_capture_ + frame_interval();
                if (clock_->now() < due) co_await clock_->sleep_until(due);
                co_await pace();
                last_capture_ = clock_->now();
                // Named first: g++ 12 may destroy a braced temporary around
                // a co_await twice (and mishandles co_await inside ?:).
                std::optional<Capture> picture;
                if (skipped_)
                    picture.emplace(co_await newer_or_skipped());
                else
                    picture.emplace(co_await capture());
                co_return PictureArrived{std::move(picture)};
            },
            [this]() -> asio::awaitable<Arrival> {
                std::optional<StreamCommand> command = co_await t_.commands.receive();
                co_return CommandArrived{std::move(command)};
            },
        };
        co_return co_await first_ready(branches, random_start(2));
    }

    std::chrono::microseconds frame_interval() const {
        return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(rate_.target().fps, 1));
    }

    asio::awaitable<Capture> capture() {
        Capture picture = co_await t_.capturer->next_frame();
        // A capturer reports an abandoned attempt as an error value; here it
        // is the cancellation it is.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (!picture.ok() && state.cancelled() != asio::cancellation_type::none)
            throw std::system_error(asio::error::operation_aborted);
        co_return picture;
    }

    // The encoder skipped the last picture to keep to its bitrate. A screen
    // that stays still would show that change only once the capturer's
    // unchanged window runs out (seconds): the skipped picture is encoded
    // again a frame later, unless a newer one, which holds the change too,
    // comes first.
    asio::awaitable<Capture> newer_or_skipped() {
        const Clock::time_point again_at = clock_->now() + frame_interval();
        Branches<std::optional<Capture>, 2> branches{
            [this]() -> asio::awaitable<std::optional<Capture>> { co_return co_await capture(); },
            [this, again_at]() -> asio::awaitable<std::optional<Capture>> {
                co_await clock_->sleep_until(again_at);
                co_return std::nullopt;
            },
        };
        // The capture first: a newer picture wins a tie.
        std::vector<std::optional<Capture>> completed = co_await first_ready(branches, 0);
        for (std::optional<Capture>& got : completed)
            if (got) co_return std::move(*got);
        co_return Capture(*skipped_);
    }

    // Until the link holds no more of ours than a short queue (see
    // rate_controller.h), looking again every rate_pace_check, and no
    // longer than rate_pace_hold: a peer that stops acknowledging is the
    // transport's to end, not a reason never to send again.
    asio::awaitable<void> pace() {
        const Clock::time_point limit = clock_->now() + t_.timings.rate_pace_hold;
        // However the wait ends (through, its limit, or a command that
        // abandons the capture), the hold ends with it: a pause must not
        // count as pictures held.
        struct HoldEnds {
            RateController& rate;
            const rt::Clock& clock;
            ~HoldEnds() { rate.end_hold(clock.now()); }
        };
        const HoldEnds hold_ends{rate_, *clock_};
        for (;;) {
            const Clock::time_point now = clock_->now();
            const std::chrono::nanoseconds wait = rate_.pace(now, t_.connection->readings().bytes_in_flight);
            if (wait <= std::chrono::nanoseconds::zero() || now >= limit) co_return;
            const Clock::duration slice = std::min<Clock::duration>(
                std::chrono::duration_cast<Clock::duration>(wait), t_.timings.rate_pace_check);
            co_await clock_->sleep_until(std::min(now + slice, limit));
        }
    }

    asio::awaitable<Outcome> send_picture(video::CapturedFrame picture) {
        // Whatever goes now is newer than a skipped picture, or is it.
        skipped_.reset();
        t_.placement.send({picture.left, picture.top, picture.width, picture.height});

        // Opening and encoding run on the encoder's own thread: a 1080p
        // picture takes its ~16 ms there, not on a thread that QUIC and the
        // session loops share. The task waits for it, so the encoder is
        // never used from two threads at once.
        if (!encoder_) {
            const RateTarget target = rate_.target();
            auto open = [&backend = *t_.backend, &picture, target] {
                return backend.open_encoder(picture.width, picture.height, target.kbps, target.fps);
            };
            auto opened = co_await rt::run_blocking(encoder_thread_.get_executor(), std::move(open));
            if (!opened.ok()) co_return rt::err(SessionError::video_failed(std::move(opened).error()));
            encoder_ = std::move(opened).value();
        }

        auto encode = [&encoder = *encoder_, &picture, &clock = *clock_, force = keyframe_pending_] {
            const Clock::time_point start = clock.now();
            Encoded e{encoder.encode(picture, force), 0};
            e.millis = whole_millis(clock.now() - start);
            return e;
        };
        Encoded encoded = co_await rt::run_blocking(encoder_thread_.get_executor(), std::move(encode));
        if (!encoded.frame.ok())
            co_return rt::err(SessionError::video_failed(std::move(encoded.frame).error()));
        keyframe_pending_ = false;
        last_encode_ms_ = encoded.millis;

        std::optional<net::PointerPosition> pointer;
        if (picture.cursor_visible) pointer = net::PointerPosition{picture.cursor_x, picture.cursor_y};
        const video::EncodedFrame& frame = encoded.frame.value();
        if (frame.data.empty()) {  // skipped to keep to the bitrate
            skipped_ = std::move(picture);
            co_return rt::ok<SessionError>();
        }
        // The header is built after encoding: captured_at is the moment the
        // picture was ready to go.
        const protocol::FrameHeader header = headers_.build_now(
            net::EncodedFrame{frame.data, frame.width, frame.height, frame.keyframe}, monitor_, pointer);

        std::unique_ptr<net::QuicSendStream> stream = std::move(next_stream_);
        if (!stream) {
            auto opened = co_await net::open_uni_stream(t_.connection);
            if (!opened.ok()) co_return rt::err(SessionError::network(std::move(opened).error()));
            stream = std::move(opened).value();
        }
        // Control messages (Pong, Stats, Bye, call signals) go ahead of it.
        stream->mark_bulk();
        const std::size_t header_len = net::frame_header_encoded_len(header);
        if (header_len > net::MAX_FRAME_LEN)
            co_return rt::err(SessionError::network(net::NetError::frame(net::FrameError::too_large(header_len))));
        auto written = co_await net::write_video_frame_unfinished(*stream, header, frame.data);
        if (!written.ok()) {
            const net::NetError& e = written.error();
            if (e.is(net::NetError::Kind::Frame)) co_return rt::err(SessionError::network(e));
            // A stream opened while the connection stood fails once it is
            // gone: that is the connection's end, as the next open would say.
            if (auto reason = t_.connection->close_reason())
                co_return rt::err(SessionError::network(net::NetError::connection_lost(std::move(*reason))));
            co_return rt::err(SessionError::protocol(e.text()));
        }
        // Every byte is with the transport; a stream that cannot be finished
        // any more (the peer stopped reading it, say) costs this one picture
        // at most, and a lost connection shows at the next stream.
        (void)stream->finish();
        previous_ = std::move(stream);
        ++window_.frames;
        bytes_sent_ += 4 + header_len + frame.data.size();
        ++pictures_sent_;

        const Clock::time_point now = clock_->now();
        if (rate_.step_due(now)) {
            const RateTarget target =
                rate_.step(now, link_of(t_.connection->readings(), bytes_sent_, pictures_sent_));
            encoder_->set_rate(target.kbps, target.fps);
        }
        if (now - window_.start >= t_.timings.stats_interval) offer_stats(now);
        co_return rt::ok<SessionError>();
    }

    void offer_stats(Clock::time_point now) {
        protocol::Stats s;
        s.set_rtt_ms(whole_millis(t_.connection->rtt()));
        s.set_loss_percent(t_.connection->loss_percent());
        s.set_bitrate_kbps(rate_.bitrate_kbps());
        const float fps = window_.fps(now);
        s.set_fps_capture(fps);
        s.set_fps_encode(fps);
        s.set_encode_ms(last_encode_ms_);
        s.set_encoder(std::string(encoder_->display_name()));
        s.set_path(static_cast<protocol::PathKind>(t_.path));
        (void)t_.stats.try_send(std::move(s));  // full or closed: this record is dropped
        window_ = StatsWindow{now};
    }

    StreamingTask t_;
    const rt::Clock* clock_;
    RateController rate_;
    StatsWindow window_;
    net::FrameHeaderBuilder headers_;
    std::unique_ptr<video::VideoEncoder> encoder_;
    // The last picture's stream until its data has left our side.
    std::unique_ptr<net::QuicSendStream> previous_;
    // The stream the next picture goes on, opened while waiting for it.
    std::unique_ptr<net::QuicSendStream> next_stream_;
    Clock::time_point last_capture_{};
    // The last picture, when the encoder skipped it and nothing newer went.
    std::optional<video::CapturedFrame> skipped_;
    std::uint32_t monitor_ = 0;
    bool keyframe_pending_ = true;
    bool paused_ = false;
    std::uint32_t last_encode_ms_ = 0;
    // What the task handed to the transport, for the rate control.
    std::uint64_t bytes_sent_ = 0;
    std::uint64_t pictures_sent_ = 0;
    // The encoder's own thread. Last, so that it is joined first: nothing of
    // the task is released while a job could still use it.
    asio::thread_pool encoder_thread_{1};
};

}  // namespace

asio::awaitable<rt::Result<void, SessionError>> run_streaming_task(StreamingTask task) {
    Streamer streamer(std::move(task));
    co_return co_await streamer.run();
}

}  // namespace kestavon::session

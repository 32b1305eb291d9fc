#include "session/controller_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/logging.h"
#include "runtime/overloaded.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "session/peer_inflow.h"
#include "session/session_error.h"

namespace kestavon::session {

namespace {

using Clock = std::chrono::steady_clock;
using Read = rt::Result<protocol::ControlMessage, net::NetError>;
using asio::experimental::deferred;

struct Ending {
    EndReason reason = EndReason::LocalRequest;
    std::string detail;
};

Ending clean(EndReason reason) {
    return {reason, {}};
}
Ending failed(const SessionError& e) {
    return {end_reason_of(e), e.message()};
}

// Ticks are the Pings and the Stats that were kept for later.
enum class Source { Command, Tick, Message };

SessionError flooding(const Timings& t) {
    return SessionError::protocol(
        fmt::format("Gegenstelle sendet zu viele Steuernachrichten (mehr als {} je Sekunde)",
                    t.peer_messages_per_second));
}

struct Loop {
    Loop(net::SendStream& s, rt::Receiver<SessionCommand>& c, rt::Receiver<Read>& m,
         rt::Sender<SessionEvent>& e, const std::shared_ptr<net::QuicConnection>& conn, const Timings& t)
        : send(s), commands(c), messages(m), events(e), connection(conn), timings(t), inflow(t) {}

    net::SendStream& send;
    rt::Receiver<SessionCommand>& commands;
    rt::Receiver<Read>& messages;
    rt::Sender<SessionEvent>& events;
    const std::shared_ptr<net::QuicConnection>& connection;
    const Timings& timings;

    // Taken from a source but not handled yet. The inner none is the end of
    // that source (command channel closed, control reader gone).
    std::optional<std::optional<SessionCommand>> command;
    std::optional<std::optional<Read>> message;
    Clock::time_point next_tick = Clock::now();
    std::uint64_t ping_seq = 0;
    std::mt19937 random{std::random_device{}()};
    PeerInflow inflow;
    bool told_dropped_signals = false;

    // The next Ping, or a kept Stats record due sooner.
    Clock::time_point next_timer() const {
        const auto stats = inflow.stats_due();
        return stats ? std::min(next_tick, *stats) : next_tick;
    }

    bool ready(Source s) {
        switch (s) {
            case Source::Command:
                if (!command) {
                    auto got = commands.try_receive();
                    if (got.ok())
                        command.emplace(std::move(*got));
                    else if (got.error() == rt::TryReceiveError::Closed)
                        command.emplace(std::nullopt);
                }
                return command.has_value();
            case Source::Tick: return Clock::now() >= next_timer();
            case Source::Message:
                if (!message) {
                    auto got = messages.try_receive();
                    if (got.ok())
                        message.emplace(std::move(*got));
                    else if (got.error() == rt::TryReceiveError::Closed)
                        message.emplace(std::nullopt);
                }
                return message.has_value();
        }
        return false;
    }

    // Until any source may be ready; what the waits took is kept for the
    // next pass, whichever wait completed first.
    asio::awaitable<void> wait_for_any() {
        const auto ex = co_await asio::this_coro::executor;
        asio::steady_timer tick(ex, next_timer());
        auto [order, command_failure, next_command, tick_ec, message_failure, next_message] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, commands.receive(), deferred),
                                                             tick.async_wait(deferred),
                                                             asio::co_spawn(ex, messages.receive(), deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)tick_ec;
        if (!command_failure) command.emplace(std::move(next_command));
        if (!message_failure) message.emplace(std::move(next_message));
    }

    asio::awaitable<std::optional<Ending>> write(const protocol::ControlMessage& m) {
        auto written = co_await net::write_control_message(send, m);
        if (!written.ok()) co_return failed(SessionError::network(std::move(written).error()));
        co_return std::nullopt;
    }

    asio::awaitable<std::optional<Ending>> handle_command() {
        auto taken = std::move(*command);
        command.reset();
        if (!taken || std::holds_alternative<command::Disconnect>(*taken)) {
            // The session ends at the local request whether or not the Bye got
            // out, and does not wait for ever on a stream that takes nothing.
            const auto bye = control_message_for(command::Disconnect{});
            (void)co_await rt::with_timeout(timings.bye_wait, net::write_control_message(send, bye));
            co_return clean(EndReason::LocalRequest);
        }
        const auto message = control_message_for(*taken);
        co_return co_await write(message);
    }

    asio::awaitable<std::optional<Ending>> handle_tick() {
        if (auto stats = inflow.take_due_stats(Clock::now())) {
            SessionEvent e = std::move(*stats);
            co_await emit_session_event(events, std::move(e));
            co_return std::nullopt;
        }
        next_tick += timings.ping_interval;
        protocol::ControlMessage ping;
        ping.mutable_ping()->set_seq(++ping_seq);
        co_return co_await write(ping);
    }

    asio::awaitable<std::optional<Ending>> handle_message() {
        auto taken = std::move(*message);
        message.reset();
        // The reader ends only after handing on the failure that ended it.
        if (!taken) co_return clean(EndReason::PeerRequest);
        Read& read = *taken;
        if (!read.ok()) {
            if (read.error().is(net::NetError::Kind::StreamClosed)) co_return clean(EndReason::PeerRequest);
            co_return failed(SessionError::network(std::move(read).error()));
        }
        const protocol::ControlMessage& m = *read;
        if (!inflow.admit_message(Clock::now())) {
            rt::logger("kestavon_session::controller")
                ->warn("Gegenstelle überschreitet {} Steuernachrichten je Sekunde, Session beendet",
                       timings.peer_messages_per_second);
            co_return failed(flooding(timings));
        }
        switch (m.body_case()) {
            case protocol::ControlMessage::kStats: {
                // The controller's own view of the round trip, not the peer's figure.
                const auto rtt =
                    std::chrono::duration_cast<std::chrono::milliseconds>(connection->rtt()).count();
                const auto rtt_ms = static_cast<std::uint32_t>(
                    std::clamp<std::int64_t>(rtt, 0, std::numeric_limits<std::uint32_t>::max()));
                const auto& s = m.stats();
                event::Stats stats{rtt_ms, s.fps_encode(), s.bitrate_kbps(), s.loss_percent(), s.encoder()};
                // Sooner than the interval: kept for later, replaced by any newer one.
                if (auto now = inflow.offer_stats(Clock::now(), std::move(stats))) {
                    SessionEvent e = std::move(*now);
                    co_await emit_session_event(events, std::move(e));
                }
                break;
            }
            case protocol::ControlMessage::kCallSignal: {
                auto signal = call_signal_from_wire(m.call_signal());
                if (!signal) break;  // oversized or empty: dropped without a word
                if (!inflow.admit_call_signal(Clock::now(), m.call_signal().ByteSizeLong())) {
                    if (!std::exchange(told_dropped_signals, true))
                        rt::logger("kestavon_session::controller")
                            ->warn("Gegenstelle sendet mehr Anrufsignale als erlaubt, überzählige verworfen");
                    break;
                }
                SessionEvent e = event::CallSignal{std::move(*signal)};
                co_await emit_session_event(events, std::move(e));
                break;
            }
            case protocol::ControlMessage::kBye: co_return clean(EndReason::PeerRequest);
            case protocol::ControlMessage::kError:
                co_return failed(SessionError::rejected(m.error().code(), m.error().detail()));
            default: break;  // Ping (unanswered), Pong and the rest are not for this end
        }
        co_return std::nullopt;
    }

    asio::awaitable<Ending> run() {
        std::uniform_int_distribution<int> first(0, 2);
        for (;;) {
            const int start = first(random);
            std::optional<Source> chosen;
            for (int i = 0; i < 3 && !chosen; ++i) {
                const auto s = static_cast<Source>((start + i) % 3);
                if (ready(s)) chosen = s;
            }
            if (!chosen) {
                co_await wait_for_any();
                continue;
            }
            std::optional<Ending> ending;
            switch (*chosen) {
                case Source::Command: ending = co_await handle_command(); break;
                case Source::Tick: ending = co_await handle_tick(); break;
                case Source::Message: ending = co_await handle_message(); break;
            }
            if (ending) co_return std::move(*ending);
        }
    }
};

}  // namespace

protocol::ControlMessage control_message_for(const SessionCommand& command) {
    protocol::ControlMessage m;
    std::visit(rt::Overloaded{
                   [&](const command::Input& c) { *m.mutable_input_event() = c.event; },
                   [&](const command::SelectMonitor& c) { m.mutable_select_monitor()->set_index(c.index); },
                   [&](const command::RequestKeyframe&) {
                       m.mutable_request_action()->set_action(protocol::ACTION_KIND_REQUEST_KEYFRAME);
                   },
                   [&](const command::SetQuality& c) {
                       auto* q = m.mutable_set_quality();
                       q->set_profile(1);
                       q->set_paused(c.paused);
                       q->set_max_fps(c.max_fps);
                       q->set_max_kbps(c.max_kbps);
                   },
                   [&](const command::Call& c) { *m.mutable_call_signal() = call_signal_to_wire(c.signal); },
                   [&](const command::Disconnect&) { m.mutable_bye(); },
               },
               command);
    return m;
}

asio::awaitable<void> run_controller_session(net::FramedStream control, net::PeerConnection connection,
                                             rt::Receiver<SessionCommand> commands,
                                             rt::Sender<SessionEvent> events, SessionStop stop,
                                             Timings timings) {
    const auto ex = co_await asio::this_coro::executor;
    auto halves = std::move(control).split();
    std::unique_ptr<net::SendStream> send = std::move(halves.first);

    // The control stream is read by a task of its own, one message ahead, so
    // that every pass can see at once whether a message is waiting.
    auto [message_tx, message_rx] = rt::channel<Read>(1);
    auto reader = rt::ScopedTask<void>(rt::spawn(
        ex,
        [receiver = std::move(halves.second), tx = std::move(message_tx)]() mutable -> asio::awaitable<void> {
            for (;;) {
                Read read = co_await net::read_control_message(receiver);
                const bool last = !read.ok();
                if (!(co_await tx.send(std::move(read))).ok() || last) co_return;
            }
        },
        "controller control reader"));

    Loop loop(*send, commands, message_rx, events, connection.connection, timings);
    auto [order, loop_failure, ending, stop_failure] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, loop.run(), deferred),
                                                         asio::co_spawn(ex, stop.wait(), deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_failure;
    commands.close();  // from here on a sender learns at once that nobody reads

    const bool stopped = order[0] == 1;
    if (stopped) {
        // Whatever the loop waited for was abandoned whole (a write hands the
        // transport all of a frame or nothing), so a Bye can still follow,
        // unless the stream stays stalled.
        const auto bye = control_message_for(command::Disconnect{});
        (void)co_await rt::with_timeout(timings.bye_wait, net::write_control_message(*send, bye));
        ending = clean(EndReason::LocalRequest);
    } else if (loop_failure) {
        ending = {EndReason::Error, rt::TaskFailure::exception(loop_failure).description()};
    }
    reader.abort();

    SessionEvent closed = event::Closed{ending.reason, std::move(ending.detail)};
    if (stopped)
        (void)co_await rt::with_timeout(timings.bye_wait, emit_session_event(events, std::move(closed)));
    else
        co_await emit_session_event(events, std::move(closed));
    co_await net::close_gracefully(connection.connection, std::string("session end"));
}

}  // namespace kestavon::session

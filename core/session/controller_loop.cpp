#include "session/controller_loop.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "runtime/clock.h"
#include "runtime/logging.h"
#include "runtime/overloaded.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "session/first_ready.h"
#include "session/peer_inflow.h"
#include "session/session_error.h"

namespace kestavon::session {

namespace {

using namespace asio::experimental::awaitable_operators;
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
enum Source : std::size_t { Command, Tick, Message, kSources };

struct TickDue {};
using Input = std::variant<std::monostate, std::optional<SessionCommand>, TickDue, Read>;

SessionError flooding(const Timings& t) {
    return SessionError::protocol(
        fmt::format("Gegenstelle sendet zu viele Steuernachrichten (mehr als {} je Sekunde)",
                    t.peer_messages_per_second));
}

class Loop {
public:
    Loop(net::SendStream& s, rt::Receiver<SessionCommand>& c, net::FramedReceiver& m,
         rt::Sender<SessionEvent>& e, const std::shared_ptr<net::QuicConnection>& conn, const Timings& t)
        : send(s),
          commands(c),
          messages(m),
          events(e),
          connection(conn),
          timings(t),
          clock(*t.clock),
          next_tick(clock.now()),
          inflow(t) {}

    // The three sources keep their waits across passes (FirstReady); only the
    // one whose item a pass took waits anew. However the loop ends (its own
    // end, a failure, or the caller cancelling it), the waits still pending
    // are cancelled and awaited before anything they use goes.
    asio::awaitable<Ending> run() {
        // The executor first: g++ 12 destroys a braced temporary (the array of
        // branches) twice in a statement that also awaits.
        const asio::any_io_executor ex = co_await asio::this_coro::executor;
        FirstReady<Input, kSources> sources(ex, branches());
        std::optional<Ending> ending;
        std::exception_ptr failure;
        try {
            ending = co_await serve(sources);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) co_await asio::this_coro::reset_cancellation_state();
        (void)co_await sources.close(0);  // what came meanwhile is of no use now
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*ending);
    }

private:
    net::SendStream& send;
    rt::Receiver<SessionCommand>& commands;
    net::FramedReceiver& messages;
    rt::Sender<SessionEvent>& events;
    const std::shared_ptr<net::QuicConnection>& connection;
    const Timings& timings;
    const rt::Clock& clock;

    rt::Clock::time_point next_tick;
    std::uint64_t ping_seq = 0;
    PeerInflow inflow;
    bool told_dropped_signals = false;
    // Wakes the tick's wait when a kept Stats record makes it due sooner than
    // the time that wait began with. One wake-up is enough, so a full channel
    // means it is on its way.
    std::pair<rt::Sender<bool>, rt::Receiver<bool>> sooner = rt::channel<bool>(1);

    // The next Ping, or a kept Stats record due sooner.
    rt::Clock::time_point next_timer() const {
        const auto stats = inflow.stats_due();
        return stats ? std::min(next_tick, *stats) : next_tick;
    }

    // The branches run on the loop's own strand, between its steps, so they
    // may read its state.
    Branches<Input, kSources> branches() {
        return {
            [this]() -> asio::awaitable<Input> {
                auto c = co_await commands.receive();
                co_return Input{std::in_place_index<1>, std::move(c)};
            },
            [this]() -> asio::awaitable<Input> {
                for (;;) {
                    const auto at = next_timer();
                    if (clock.now() >= at) co_return Input{TickDue{}};
                    // Named first: g++ 12 and temporaries in an awaiting statement.
                    auto slept = clock.sleep_until(at);
                    auto woken = sooner.second.receive();
                    try {
                        (void)co_await (std::move(slept) || std::move(woken));
                    } catch (const asio::multiple_exceptions& e) {
                        // Both waits cancelled together: the loop is closing.
                        std::rethrow_exception(e.first_exception());
                    }
                }
            },
            [this]() -> asio::awaitable<Input> {
                auto m = co_await net::read_control_message(messages);
                co_return Input{std::in_place_index<3>, std::move(m)};
            },
        };
    }

    asio::awaitable<Ending> serve(FirstReady<Input, kSources>& sources) {
        for (;;) {
            auto [source, input] = co_await sources.next(random_start(kSources));
            std::optional<Ending> ending;
            switch (source) {
                case Command: ending = co_await handle_command(std::get<1>(std::move(input))); break;
                case Tick: ending = co_await handle_tick(); break;
                case Message: ending = co_await handle_message(std::get<3>(std::move(input))); break;
                default: break;
            }
            if (ending) co_return std::move(*ending);
        }
    }

    asio::awaitable<std::optional<Ending>> write(const protocol::ControlMessage& m) {
        auto written = co_await net::write_control_message(send, m);
        if (!written.ok()) co_return failed(SessionError::network(std::move(written).error()));
        co_return std::nullopt;
    }

    // None: the command channel closed.
    asio::awaitable<std::optional<Ending>> handle_command(std::optional<SessionCommand> taken) {
        if (!taken || std::holds_alternative<command::Disconnect>(*taken)) {
            // The session ends at the local request whether or not the Bye got
            // out, and does not wait for ever on a stream that takes nothing.
            const auto bye = control_message_for(command::Disconnect{});
            (void)co_await rt::with_timeout(clock, timings.bye_wait, net::write_control_message(send, bye));
            co_return clean(EndReason::LocalRequest);
        }
        const auto message = control_message_for(*taken);
        co_return co_await write(message);
    }

    asio::awaitable<std::optional<Ending>> handle_tick() {
        if (auto stats = inflow.take_due_stats(clock.now())) {
            SessionEvent e = std::move(*stats);
            co_await emit_session_event(events, std::move(e));
            co_return std::nullopt;
        }
        next_tick += timings.ping_interval;
        protocol::ControlMessage ping;
        ping.mutable_ping()->set_seq(++ping_seq);
        co_return co_await write(ping);
    }

    asio::awaitable<std::optional<Ending>> handle_message(Read read) {
        if (!read.ok()) {
            if (read.error().is(net::NetError::Kind::StreamClosed)) co_return clean(EndReason::PeerRequest);
            co_return failed(SessionError::network(std::move(read).error()));
        }
        const protocol::ControlMessage& m = *read;
        if (!inflow.admit_message(clock.now())) {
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
                const auto due_before = next_timer();
                if (auto now = inflow.offer_stats(clock.now(), std::move(stats))) {
                    SessionEvent e = std::move(*now);
                    co_await emit_session_event(events, std::move(e));
                } else if (next_timer() < due_before) {
                    (void)sooner.first.try_send(true);
                }
                break;
            }
            case protocol::ControlMessage::kCallSignal: {
                auto signal = call_signal_from_wire(m.call_signal());
                if (!signal) break;  // oversized or empty: dropped without a word
                if (!inflow.admit_call_signal(clock.now(), m.call_signal().ByteSizeLong())) {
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

    net::FramedReceiver receiver = std::move(halves.second);

    Loop loop(*send, commands, receiver, events, connection.connection, timings);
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
        (void)co_await rt::with_timeout(*timings.clock, timings.bye_wait,
                                        net::write_control_message(*send, bye));
        ending = clean(EndReason::LocalRequest);
    } else if (loop_failure) {
        ending = {EndReason::Error, rt::TaskFailure::exception(loop_failure).description()};
    }

    SessionEvent closed = event::Closed{ending.reason, std::move(ending.detail)};
    if (stopped)
        (void)co_await rt::with_timeout(*timings.clock, timings.bye_wait,
                                        emit_session_event(events, std::move(closed)));
    else
        co_await emit_session_event(events, std::move(closed));
    co_await net::close_gracefully(connection.connection, std::string("session end"));
}

}  // namespace kestavon::session

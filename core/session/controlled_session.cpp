#include "session/controlled_session.h"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>

#include "runtime/timeout.h"
#include "session/controlled_loop.h"
#include "session/controlled_setup.h"
#include "session/streaming_task.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::session {
namespace {

using Outcome = rt::Result<void, SessionError>;
using asio::experimental::deferred;

// The opening and the running phase. The parts of the running phase live in
// `running`, owned by the caller, so that a stop that abandons this task can
// still say Bye and stop the streaming task.
asio::awaitable<void> run_session(const net::PeerConnection& connection, const SessionContext& context,
                                  rt::Sender<SessionEvent>& events, rt::Receiver<CallSignal>& call_signals,
                                  std::optional<RunningSession>& running, std::optional<Outcome>& result) {
    auto opened = co_await open_controlled_session(connection, context, events);
    if (!opened.ok()) {
        result.emplace(rt::err(std::move(opened).error()));
        co_return;
    }
    GrantedSession granted = std::move(opened).value();

    auto [command_tx, command_rx] = rt::channel<StreamCommand>(STREAM_COMMAND_CAPACITY);
    auto [stats_tx, stats_rx] = rt::channel<protocol::Stats>(STREAM_STATS_CAPACITY);
    rt::WatchSender<remote::FramePlacement> placement(initial_placement(granted.monitors));
    rt::WatchReceiver<remote::FramePlacement> placement_rx = placement.subscribe();

    StreamingTask streaming{std::move(granted.capturer), context.backend,     std::move(command_rx),
                            std::move(placement),        std::move(stats_tx), connection.connection,
                            connection.path,             context.timings};
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto stream_screen = [task = std::move(streaming)]() mutable { return run_streaming_task(std::move(task)); };
    StreamingHandle handle = rt::spawn(executor, std::move(stream_screen), "streaming");

    std::unique_ptr<remote::InputInjector> injector;
    if (granted.permissions.remote_control() && !granted.permissions.view_only()) {
        auto opened_injector = context.backend->open_input_injector();
        if (!opened_injector.ok()) {
            result.emplace(rt::err(SessionError::input_failed(std::move(opened_injector).error())));
            // Closing the command channel stops the streaming task; it is
            // waited for (bounded) so that it never outlives its session,
            // whose capturer and clock it still uses.
            { auto closed = std::move(command_tx); }
            if (!handle.is_finished())
                (void)co_await rt::with_timeout(*context.timings.clock, context.timings.bye_wait, handle.join());
            co_return;
        }
        injector = std::move(opened_injector).value();
    }

    running.emplace(RunningSession{std::move(granted.control), granted.permissions, std::move(injector),
                                   std::move(command_tx), std::move(stats_rx), std::move(placement_rx),
                                   std::move(handle)});
    result.emplace(co_await run_controlled_loop(*running, call_signals, events, context.timings));
}

// After a stop that abandoned the session wherever it waited: a Bye where
// the stream still takes it, Stop where the command channel has room, and a
// short wait for the streaming task; each bounded, so that a peer that reads
// nothing cannot hold the session.
asio::awaitable<void> end_stopped(RunningSession& running, const Timings& timings) {
    protocol::ControlMessage bye;
    bye.mutable_bye()->set_reason(0);
    (void)co_await rt::with_timeout(*timings.clock, timings.bye_wait,
                                    net::write_control_message(running.control, bye));
    (void)running.commands.try_send(stream::Stop{});
    if (!running.streaming.is_finished())
        (void)co_await rt::with_timeout(*timings.clock, timings.bye_wait, running.streaming.join());
}

}  // namespace

asio::awaitable<rt::Result<void, SessionError>> run_controlled_session(
    net::PeerConnection connection, SessionContext context, rt::Sender<SessionEvent> events,
    rt::Receiver<CallSignal> call_signals) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    std::optional<RunningSession> running;
    std::optional<Outcome> result;
    auto [order, session_failure, stop_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, run_session(connection, context, events, call_signals, running, result),
                           deferred),
            asio::co_spawn(ex, context.stop.wait(), deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_failure;
    if (order[0] == 0) {
        if (session_failure) std::rethrow_exception(session_failure);
        co_return std::move(*result);
    }
    // Stopped: whatever the session waited for was abandoned whole (a write
    // hands the transport all of a frame or nothing), so a Bye can follow.
    if (running) co_await end_stopped(*running, context.timings);
    co_return rt::err(SessionError::ended(EndReason::LocalRequest));
}

}  // namespace kestavon::session

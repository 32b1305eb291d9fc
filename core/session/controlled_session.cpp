#include "session/controlled_session.h"

#include <utility>

#include <asio/this_coro.hpp>

#include "session/controlled_loop.h"
#include "session/controlled_setup.h"
#include "session/streaming_task.h"

// g++ 12 inlines asio's coroutine-frame allocator here and then takes the
// frame's own operator delete for a mismatch with the aligned_alloc inside
// its operator new: a false alarm about asio's pairing, not ours.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 14
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kestavon::session {

asio::awaitable<rt::Result<void, SessionError>> run_controlled_session(net::PeerConnection connection,
                                                                       SessionContext context,
                                                                       rt::Sender<SessionEvent> events,
                                                                       rt::Receiver<CallSignal> call_signals) {
    auto opened = co_await open_controlled_session(connection, context, events);
    if (!opened.ok()) co_return rt::err(std::move(opened).error());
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
        // Abrupt end: the command channel closes with the parts released
        // here, which stops the task without waiting for it.
        if (!opened_injector.ok()) co_return rt::err(SessionError::input_failed(std::move(opened_injector).error()));
        injector = std::move(opened_injector).value();
    }

    RunningSession running{std::move(granted.control), granted.permissions, std::move(injector),
                           std::move(command_tx),      std::move(stats_rx),  std::move(placement_rx),
                           std::move(handle)};
    co_return co_await run_controlled_loop(running, call_signals, events, context.timings);
}

}  // namespace kestavon::session

// The commands a session window sends: input, session commands and call
// signals, and the request for the session's frames.

#include "runtime/task.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/frame_forwarding.h"
#include "shell/input_arg.h"
#include "shell/json_value_readers.h"
#include "shell/session_command_arg.h"

namespace kestavon::desktop::commands {
namespace {

// Carries a session window's traffic both ways: input, commands and call signals go to the core,
// and frames come back over a channel the page has opened. Sending takes the current core, hands
// over one item and answers null or the core's error. Frames work differently: the command takes
// the session's frame source, starts a background task that forwards from it and answers at once.
// That task refers to the core only weakly.
asio::awaitable<CommandAnswer> session_input(CommandCall call, std::uint64_t session,
                                             protocol::InputEvent event) {
    const core::Core core = co_await current_core(*call.state);
    session::SessionCommand input(session::command::Input{std::move(event)});
    auto sent = co_await core.send_session_command(session, std::move(input));
    if (!sent) co_return reject(sent.error());
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> session_command(CommandCall call, std::uint64_t session,
                                               SessionCommandArg command_arg) {
    const core::Core core = co_await current_core(*call.state);
    rt::Result<void, core::UiError> sent;
    // The argument holds one of two alternatives, and the core has a separate call for each.
    // get_if gives null unless a CallSignal is held, so the else branch can take the
    // SessionCommand without a further test.
    if (auto* signal = std::get_if<session::CallSignal>(&command_arg)) {
        sent = co_await core.send_call_signal(session, std::move(*signal));
    } else {
        sent = co_await core.send_session_command(session,
                                                  std::get<session::SessionCommand>(std::move(command_arg)));
    }
    if (!sent) co_return reject(sent.error());
    co_return resolve_null();
}

// The page names its channel; the window system knows it by that value.
ValueResult<std::shared_ptr<FrameChannel>> read_frame_channel(const AppContext& app,
                                                              const nlohmann::json& v) {
    // dump() gives the JSON text, so a string keeps its quotes: the value "a" is looked up as
    // three characters, the number 3 as one. The window system must know the channel by exactly
    // that text.
    auto found = app.shell().frame_channel(v.dump());
    if (!found) return rt::err("no open frame channel of this window is named " + v.dump());
    return found;
}

// The null answer means that forwarding has been started, not that a frame has arrived. If the
// core gives no frames, the command is rejected and no task is started.
asio::awaitable<CommandAnswer> session_frames(CommandCall call, std::uint64_t session,
                                              std::shared_ptr<FrameChannel> channel) {
    const core::Core core = co_await current_core(*call.state);
    auto frames = co_await core.take_frames(session);
    if (!frames) co_return reject(frames.error());
    ForwardingContext forwarding;
    forwarding.timings = call.app->config().timings.frame_forwarding;
    // The task keeps no core alive: a core that has ended is not asked.
    forwarding.ask_keyframe = [weak = std::weak_ptr<core::CoreInner>(core.shared()),
                               session]() -> asio::awaitable<void> {
        // The strong reference exists only for the length of this one request. Once the core is
        // gone, lock() yields null and the request ends without an error.
        auto inner = weak.lock();
        if (!inner) co_return;
        // Named, not temporaries of the co_await's expression.
        const core::Core alive(std::move(inner));
        // The result of the send is dropped on purpose: asking for a keyframe reports no failure
        // to the forwarding task.
        session::SessionCommand ask(session::command::RequestKeyframe{});
        (void)co_await alive.send_session_command(session, std::move(ask));
    };
    // The task outlives this command, so it takes over the frames, the channel and the context by
    // move instead of referring to locals. The lambda is mutable so that it can move them on,
    // which also means it can be run only once.
    rt::spawn(
        call.app->executor(),
        [frames = std::move(frames).value(), channel = std::move(channel),
         forwarding = std::move(forwarding)]() mutable {
            return forward_frames(std::move(frames), std::move(channel), std::move(forwarding));
        },
        "frame forwarding");
    co_return resolve_null();
}

// Input and commands are wrapped in in_session_order, the request for frames is not. The "channel"
// reader already turns the page's value into an open channel, so session_frames is handed the
// channel itself.
constexpr std::tuple kCommands{
    in_session_order(command("session_input", Needs::State, session_input, required("session", read_u64),
                             required("event", read_input_arg))),
    in_session_order(command("session_command", Needs::State, session_command, required("session", read_u64),
                             required("command", read_session_command_arg))),
    command("session_frames", Needs::State, session_frames, required("session", read_u64),
            required("channel", read_frame_channel)),
};

}  // namespace

std::span<const CommandEntry> session_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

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

asio::awaitable<CommandAnswer> session_input(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto session = args.required("session", read_u64);
    if (!session) co_return reject_text(session.error());
    auto event = args.required("event", read_input_arg);
    if (!event) co_return reject_text(event.error());
    const core::Core core = co_await current_core(**state);
    session::SessionCommand command(session::command::Input{std::move(*event)});
    auto sent = co_await core.send_session_command(*session, std::move(command));
    if (!sent) co_return reject(sent.error());
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> session_command(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto session = args.required("session", read_u64);
    if (!session) co_return reject_text(session.error());
    auto command = args.required("command", read_session_command_arg);
    if (!command) co_return reject_text(command.error());
    const core::Core core = co_await current_core(**state);
    rt::Result<void, core::UiError> sent;
    if (auto* signal = std::get_if<session::CallSignal>(&*command)) {
        sent = co_await core.send_call_signal(*session, std::move(*signal));
    } else {
        sent = co_await core.send_session_command(*session, std::get<session::SessionCommand>(std::move(*command)));
    }
    if (!sent) co_return reject(sent.error());
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> session_frames(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto session = args.required("session", read_u64);
    if (!session) co_return reject_text(session.error());
    // The page names its channel; the window system knows it by that value.
    auto channel = args.required("channel", [&](const nlohmann::json& v) -> ValueResult<std::shared_ptr<FrameChannel>> {
        auto found = app->shell().frame_channel(v.dump());
        if (!found) return rt::err("no open frame channel of this window is named " + v.dump());
        return found;
    });
    if (!channel) co_return reject_text(channel.error());
    auto frames = co_await (co_await current_core(**state)).take_frames(*session);
    if (!frames) co_return reject(frames.error());
    rt::spawn(
        app->executor(),
        [frames = std::move(frames).value(), channel = std::move(*channel)]() mutable {
            return forward_frames(std::move(frames), std::move(channel));
        },
        "frame forwarding");
    co_return resolve_null();
}

}  // namespace kestavon::desktop::commands

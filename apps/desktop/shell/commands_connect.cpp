// The commands that reach the rendezvous server or a peer: registering for a
// device ID and connecting to a device.

#include <fmt/format.h>

#include "service/connect.h"
#include "service/registration.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {
namespace {

// Runs the two commands that need the network through the core: one makes sure this device has an
// ID, the other opens a session to a target. Both fetch the current core first and turn a failed
// result into a rejection.
asio::awaitable<CommandAnswer> core_register(CommandCall call) {
    auto id = co_await core::ensure_registered(co_await current_core(*call.state));
    if (!id) co_return reject(id.error());
    // Sent as decimal text, because a JavaScript number is exact only up to 2^53: 9007199254740993
    // would arrive as 9007199254740992.
    co_return resolve_json(fmt::format("{}", *id));
}

asio::awaitable<CommandAnswer> session_connect(CommandCall call, std::string target,
                                               std::optional<std::string> password) {
    // This handle is held until the connect has finished, even if the state's core is replaced
    // meanwhile.
    const core::Core core = co_await current_core(*call.state);
    auto id = co_await core::session_connect(core, std::move(target), std::move(password));
    if (!id) co_return reject(id.error());
    co_return resolve_json(*id);
}

constexpr std::tuple kCommands{
    command("core_register", Needs::State, core_register),
    command("session_connect", Needs::State, session_connect, required("target", read_text),
            optional("password", read_text)),
};

}  // namespace

std::span<const CommandEntry> connect_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

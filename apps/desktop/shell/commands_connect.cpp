// The commands that reach the rendezvous server or a peer: registering for a
// device ID and connecting to a device.

#include <fmt/format.h>

#include "service/connect.h"
#include "service/registration.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {

asio::awaitable<CommandAnswer> core_register(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto id = co_await core::ensure_registered(co_await current_core(**state));
    if (!id) co_return reject(id.error());
    co_return resolve_json(fmt::format("{}", *id));
}

asio::awaitable<CommandAnswer> session_connect(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto target = args.required("target", read_text);
    if (!target) co_return reject_text(target.error());
    auto password = args.optional("password", read_text);
    if (!password) co_return reject_text(password.error());
    const core::Core core = co_await current_core(**state);
    auto id = co_await core::session_connect(core, std::move(*target), std::move(*password));
    if (!id) co_return reject(id.error());
    co_return resolve_json(*id);
}

}  // namespace kestavon::desktop::commands

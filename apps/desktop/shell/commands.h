#pragma once
// The bodies of the commands (see dispatcher.h for the frame they run in).
// Each reads its arguments in its parameters' order, the application state
// first where it takes it, and answers with its JSON result or its error
// record.

#include <memory>

#include "shell/app_context.h"
#include "shell/command_args.h"
#include "shell/command_frame.h"

namespace kestavon::desktop::commands {

// Core status and registration.
asio::awaitable<CommandAnswer> core_status(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> core_register(std::shared_ptr<AppContext> app, CommandArgs args);
// Settings and the access password.
asio::awaitable<CommandAnswer> settings_get(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> settings_save(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> access_password_set(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> access_respond(std::shared_ptr<AppContext> app, CommandArgs args);
// Sessions.
asio::awaitable<CommandAnswer> session_connect(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_open_window(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_info(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_input(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_command(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_frames(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> session_disconnect(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> sessions_list(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> devices_lan(std::shared_ptr<AppContext> app, CommandArgs args);
// Installation and autostart.
asio::awaitable<CommandAnswer> install_status(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> install_local(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> autostart_set(std::shared_ptr<AppContext> app, CommandArgs args);

}  // namespace kestavon::desktop::commands

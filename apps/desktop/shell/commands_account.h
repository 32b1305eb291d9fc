#pragma once
// What the account commands share (the commands themselves are declared in
// commands_account*.cpp; account_call.h is the road to the account service).

#include <nlohmann/json.hpp>

#include <memory>

#include "account/account_request.h"
#include "shell/app_context.h"
#include "shell/command_declaration.h"

namespace kestavon::desktop::commands {

// What the account commands share (commands_account_common.cpp).
namespace account_common {

// The reply value as the command's answer.
CommandAnswer resolve_value(const nlohmann::json& value);

// One call whose reply (or error) is the command's answer unchanged.
asio::awaitable<CommandAnswer> pass_through(std::shared_ptr<AppContext> app, std::shared_ptr<AppState> state,
                                            account::AccountRequest request);

// The device label from the current settings (lock held for the derivation).
asio::awaitable<std::string> device_label(const AppContext& app, AppState& state);

// Any JSON value, for arguments passed on as they are.
rt::Result<nlohmann::json, std::string> read_any(const nlohmann::json& value);

// Overwrites a text that held a secret.
void wipe(std::string& text);

}  // namespace account_common
}  // namespace kestavon::desktop::commands

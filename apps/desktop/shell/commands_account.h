#pragma once
// The bodies of the account commands, the browser page and the ICE servers
// of a call (see dispatcher.h for the frame they run in, account_call.h for
// the road to the account service). Each reads its arguments in its
// parameters' order.

#include <nlohmann/json.hpp>

#include <memory>

#include "account/account_request.h"
#include "shell/app_context.h"
#include "shell/command_args.h"
#include "shell/command_frame.h"

namespace kestavon::desktop::commands {

// Sign-in, registration, two-factor.
asio::awaitable<CommandAnswer> account_status(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_register(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_verify(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_resend(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_login(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_logout(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_mfa_setup(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_mfa_enable(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_mfa_disable(std::shared_ptr<AppContext> app, CommandArgs args);
// The account's devices and the claim of this one.
asio::awaitable<CommandAnswer> account_devices(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_claim_this_device(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_device_update(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_device_remove(std::shared_ptr<AppContext> app, CommandArgs args);
// Donations, the browser, the ICE servers of a call.
asio::awaitable<CommandAnswer> account_donations(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_donation_checkout(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> account_donation_portal(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> open_url(std::shared_ptr<AppContext> app, CommandArgs args);
asio::awaitable<CommandAnswer> call_ice_servers(std::shared_ptr<AppContext> app, CommandArgs args);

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

#pragma once
// An account-service call from a command: the address copied from the
// current settings (the settings lock is held only for the copy), the
// application's key store, the client configuration of the program's start.

#include <asio/awaitable.hpp>

#include "account/account_request.h"
#include "shell/app_context.h"

namespace kestavon::desktop {

asio::awaitable<account::AccountResult> account_call(const AppContext& app, AppState& state,
                                                     account::AccountRequest request);

// The client configuration for this program: its timings, environment and
// trust store.
account::ClientConfig account_client_config(const AppContext& app);

}  // namespace kestavon::desktop

/*
 * Gathers what an account request needs from the application and its state, then passes it on by
 * move, so the request runs on its own copies of configuration and address.
 */
#include "shell/account_call.h"

namespace kestavon::desktop {

account::ClientConfig account_client_config(const AppContext& app) {
    return account::ClientConfig{app.config().timings.account, app.config().env, app.config().account_ca_file};
}

asio::awaitable<account::AccountResult> account_call(const AppContext& app, AppState& state,
                                                     account::AccountRequest request) {
    std::optional<std::string> api_url;
    {
        // The guard ends with this block; kept across the request below, it would hold up a
        // settings save.
        auto settings = co_await state.current_settings.read();
        api_url = settings->api_url;
    }
    // Named, not a temporary of the co_await statement (g++ 12 would destroy
    // it twice).
    account::ClientConfig config = account_client_config(app);
    auto key_store = state.key_store_handle;
    co_return co_await account::account_request(std::move(config), std::move(api_url), std::move(key_store),
                                                std::move(request));
}

}  // namespace kestavon::desktop

// What the account commands share: answers from replies, the pass-through
// call, the device label.

#include <sodium.h>

#include "shell/account_call.h"
#include "shell/commands_account.h"

namespace kestavon::desktop::commands::account_common {

CommandAnswer resolve_value(const nlohmann::json& value) {
    try {
        return {true, value.dump()};
    } catch (const nlohmann::json::exception& e) {
        return reject_text(e.what());
    }
}

// Takes both pointers by value, so the coroutine itself keeps the application and its state alive
// while the service is awaited.
asio::awaitable<CommandAnswer> pass_through(std::shared_ptr<AppContext> app, std::shared_ptr<AppState> state,
                                            account::AccountRequest request) {
    auto result = co_await account_call(*app, *state, std::move(request));
    if (!result) co_return reject(result.error());
    co_return resolve_value(*result);
}

asio::awaitable<std::string> device_label(const AppContext& app, AppState& state) {
    // The guard ends when this coroutine does and the label is a text of its own, so callers go on
    // to the service without the settings lock.
    auto settings = co_await state.current_settings.read();
    co_return resolve_device_label(*settings, app.config().env, app.config().host_name);
}

rt::Result<nlohmann::json, std::string> read_any(const nlohmann::json& value) { return value; }

void wipe(std::string& text) {
    // A plain fill could be optimised away; sodium_memzero is not. The size stays: "abc" becomes
    // three zero bytes, not an empty text.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace kestavon::desktop::commands::account_common

// Sign-in, registration, verification, sign-out, the account status and the
// authenticator-app second factor. The installation is signed in exactly
// while the key store holds the account token.

#include "account/account_token.h"
#include "shell/account_call.h"
#include "shell/commands_account.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {
namespace {

using account::AccountRequest;
using account::Method;
using account_common::pass_through;
using account_common::resolve_value;
using account_common::wipe;
using nlohmann::json;

// A member of an object that is a string, else none.
const std::string* string_member(const json& value, const char* name) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

asio::awaitable<CommandAnswer> one_call(std::shared_ptr<AppContext> app, CommandArgs args, Method method,
                                        std::string path, std::optional<json> body) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    AccountRequest request{method, std::move(path), std::move(body), true};
    co_return co_await pass_through(app, std::move(state).value(), std::move(request));
}

asio::awaitable<CommandAnswer> mfa_change(std::shared_ptr<AppContext> app, CommandArgs args, std::string path) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto code = args.required("code", read_text);
    if (!code) co_return reject_text(code.error());
    AccountRequest request{Method::Post, std::move(path), json{{"code", *code}}, true};
    co_return co_await pass_through(app, std::move(state).value(), std::move(request));
}

}  // namespace

asio::awaitable<CommandAnswer> account_status(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state_or = managed_state(*app, args);
    if (!state_or) co_return state_or.error();
    const auto state = std::move(state_or).value();
    std::optional<std::string> api_url;
    {
        auto settings = co_await state->current_settings.read();
        api_url = settings->api_url;
    }
    const auto answer = [&api_url](bool logged_in, const json& account) {
        nlohmann::ordered_json status = nlohmann::ordered_json::object();
        status["api_url"] = api_url ? nlohmann::ordered_json(*api_url) : nlohmann::ordered_json(nullptr);
        status["logged_in"] = logged_in;
        status["account"] = nlohmann::ordered_json(account);
        return resolve_json(status);
    };
    auto token = account::read_account_token(*state->key_store_handle);
    if (!token) co_return answer(false, nullptr);
    wipe(*token);
    AccountRequest request{Method::Get, "/v1/me", std::nullopt, true};
    auto me = co_await account_call(*app, *state, std::move(request));
    if (me) co_return answer(true, *me);
    // A token the service no longer takes shows as signed out.
    if (me.error().code == "token_invalid" || me.error().code == "unauthenticated") co_return answer(false, nullptr);
    co_return reject(me.error());
}

asio::awaitable<CommandAnswer> account_register(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state_or = managed_state(*app, args);
    if (!state_or) co_return state_or.error();
    const auto state = std::move(state_or).value();
    auto read = args.required("request", account_common::read_any);
    if (!read) co_return reject_text(read.error());
    json body = std::move(read).value();
    if (body.is_null()) body = json::object();
    if (!body.is_object()) {
        co_return reject_text(args.rejection("request", "expected an object, found " + describe_json_value(body)));
    }
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/register", std::move(body), false};
    co_return co_await pass_through(app, state, std::move(request));
}

asio::awaitable<CommandAnswer> account_verify(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state_or = managed_state(*app, args);
    if (!state_or) co_return state_or.error();
    const auto state = std::move(state_or).value();
    auto email = args.required("email", read_text);
    if (!email) co_return reject_text(email.error());
    auto channel = args.required("channel", read_text);
    if (!channel) co_return reject_text(channel.error());
    auto code = args.required("code", read_text);
    if (!code) co_return reject_text(code.error());
    json body = {{"channel", *channel}, {"code", *code}, {"email", *email}};
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/verify", std::move(body), false};
    auto reply = co_await account_call(*app, *state, std::move(request));
    if (!reply) co_return reject(reply.error());
    const auto session = reply->is_object() ? reply->find("session") : reply->end();
    if (session != reply->end()) {
        if (const std::string* token = string_member(*session, "token")) {
            auto stored = account::write_account_token(*state->key_store_handle, *token);
            if (!stored) co_return reject(stored.error());
        }
    }
    co_return resolve_value(*reply);
}

asio::awaitable<CommandAnswer> account_resend(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state = managed_state(*app, args);
    if (!state) co_return state.error();
    auto email = args.required("email", read_text);
    if (!email) co_return reject_text(email.error());
    auto channel = args.required("channel", read_text);
    if (!channel) co_return reject_text(channel.error());
    AccountRequest request{Method::Post, "/v1/auth/resend", json{{"channel", *channel}, {"email", *email}}, false};
    co_return co_await pass_through(app, std::move(state).value(), std::move(request));
}

asio::awaitable<CommandAnswer> account_login(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state_or = managed_state(*app, args);
    if (!state_or) co_return state_or.error();
    const auto state = std::move(state_or).value();
    auto email = args.required("email", read_text);
    if (!email) co_return reject_text(email.error());
    auto password = args.required("password", read_text);
    if (!password) co_return reject_text(password.error());
    auto totp = args.optional("totp", read_text);
    if (!totp) co_return reject_text(totp.error());
    json body = {{"email", *email}, {"password", *password}, {"totp", *totp ? json(**totp) : json(nullptr)}};
    wipe(*password);
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/login", std::move(body), false};
    auto reply = co_await account_call(*app, *state, std::move(request));
    if (!reply) co_return reject(reply.error());
    const std::string* token = string_member(*reply, "token");
    if (!token) co_return reject(core::ui_error("protocol", "Antwort ohne Token"));
    auto stored = account::write_account_token(*state->key_store_handle, *token);
    if (!stored) co_return reject(stored.error());
    const auto account = reply->find("account");
    co_return resolve_value(account != reply->end() ? *account : json(nullptr));
}

asio::awaitable<CommandAnswer> account_logout(std::shared_ptr<AppContext> app, CommandArgs args) {
    auto state_or = managed_state(*app, args);
    if (!state_or) co_return state_or.error();
    const auto state = std::move(state_or).value();
    auto everywhere = args.required("everywhere", read_bool);
    if (!everywhere) co_return reject_text(everywhere.error());
    if (auto token = account::read_account_token(*state->key_store_handle)) {
        wipe(*token);
        // Signed out here whatever the service makes of it.
        AccountRequest request{Method::Post, *everywhere ? "/v1/auth/logout-all" : "/v1/auth/logout", std::nullopt,
                               true};
        (void)co_await account_call(*app, *state, std::move(request));
    }
    auto deleted = account::write_account_token(*state->key_store_handle, std::nullopt);
    if (!deleted) co_return reject(deleted.error());
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> account_mfa_setup(std::shared_ptr<AppContext> app, CommandArgs args) {
    co_return co_await one_call(std::move(app), std::move(args), Method::Post, "/v1/me/mfa/setup", std::nullopt);
}

asio::awaitable<CommandAnswer> account_mfa_enable(std::shared_ptr<AppContext> app, CommandArgs args) {
    co_return co_await mfa_change(std::move(app), std::move(args), "/v1/me/mfa/enable");
}

asio::awaitable<CommandAnswer> account_mfa_disable(std::shared_ptr<AppContext> app, CommandArgs args) {
    co_return co_await mfa_change(std::move(app), std::move(args), "/v1/me/mfa/disable");
}

}  // namespace kestavon::desktop::commands

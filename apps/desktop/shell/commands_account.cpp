// Sign-in, registration, verification, sign-out, the account status and the
// authenticator-app second factor. The installation is signed in exactly
// while the key store holds the account token.

#include "shell/commands_account.h"
#include "account/account_token.h"
#include "shell/account_call.h"
#include "shell/commands.h"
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
    // The result points into `value`, so it is good only while the reply it came from is alive and
    // unchanged. A missing member, a null and a number all give none.
    if (!value.is_object()) return nullptr;
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// `code` is held by reference across a suspension. That works because both callers await this call
// directly and keep the text in their own coroutine frame; an awaitable stored for later would
// need a copy.
asio::awaitable<CommandAnswer> mfa_change(CommandCall call, std::string path, const std::string& code) {
    AccountRequest request{Method::Post, std::move(path), json{{"code", code}}, true};
    co_return co_await pass_through(call.app, call.state, std::move(request));
}

// Works in three steps: the URL from the settings, the token from the key store, then the account
// from the service. Without a stored token the last step is skipped and the answer is signed out,
// not a rejection.
asio::awaitable<CommandAnswer> account_status(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    std::optional<std::string> api_url;
    {
        // The guard ends with this block, so the settings are not locked while the service is
        // awaited; only the copied URL is kept.
        auto settings = co_await state->current_settings.read();
        api_url = settings->api_url;
    }
    // With no URL and no token the answer is {"api_url":null,"logged_in":false,"account":null};
    // the ordered object keeps the members in this sequence.
    const auto answer = [&api_url](bool logged_in, const json& account) {
        nlohmann::ordered_json status = nlohmann::ordered_json::object();
        status["api_url"] = api_url ? nlohmann::ordered_json(*api_url) : nlohmann::ordered_json(nullptr);
        status["logged_in"] = logged_in;
        status["account"] = nlohmann::ordered_json(account);
        return resolve_json(status);
    };
    auto token = account::read_account_token(*state->key_store_handle);
    if (!token) co_return answer(false, nullptr);
    // Only the token's presence matters here, so this copy is overwritten at once; the request
    // below is built without it.
    wipe(*token);
    AccountRequest request{Method::Get, "/v1/me", std::nullopt, true};
    auto me = co_await account_call(*app, *state, std::move(request));
    if (me) co_return answer(true, *me);
    // A token the service no longer takes shows as signed out.
    if (me.error().code == "token_invalid" || me.error().code == "unauthenticated") co_return answer(false, nullptr);
    // Other failures reject, so that an outage is not shown as signed out. Nothing in this
    // function removes the stored token.
    co_return reject(me.error());
}

asio::awaitable<CommandAnswer> account_register(CommandCall call, nlohmann::json read) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    json body = std::move(read);
    // required() refuses a missing key but passes null on to the reader, so null can arrive here
    // and counts as an empty request. A list or a text is refused below in the frame's own
    // wording.
    if (body.is_null()) body = json::object();
    if (!body.is_object()) {
        co_return reject_text(
            call.args.rejection("request", "expected an object, found " + describe_json_value(body)));
    }
    // Comes after the shape check, because indexing a list or a text by name throws. It replaces
    // any device_label the page sent.
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/register", std::move(body), false};
    co_return co_await pass_through(app, state, std::move(request));
}

asio::awaitable<CommandAnswer> account_verify(CommandCall call, std::string email, std::string channel,
                                              std::string code) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    json body = {{"channel", channel}, {"code", code}, {"email", email}};
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/verify", std::move(body), false};
    auto reply = co_await account_call(*app, *state, std::move(request));
    if (!reply) co_return reject(reply.error());
    const auto session = reply->is_object() ? reply->find("session") : reply->end();
    // A reply that is not an object, or whose session has no token text, still resolves and leaves
    // the key store as it was.
    if (session != reply->end()) {
        if (const std::string* token = string_member(*session, "token")) {
            // Stored before answering, so a key store failure rejects the call even though the
            // service has already accepted the code.
            auto stored = account::write_account_token(*state->key_store_handle, *token);
            if (!stored) co_return reject(stored.error());
        }
    }
    co_return resolve_value(*reply);
}

asio::awaitable<CommandAnswer> account_resend(CommandCall call, std::string email, std::string channel) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Post, "/v1/auth/resend", json{{"channel", channel}, {"email", email}},
                           false};
    co_return co_await pass_through(app, state, std::move(request));
}

asio::awaitable<CommandAnswer> account_login(CommandCall call, std::string email, std::string& password,
                                             std::optional<std::string> totp) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    // An absent second-factor code is sent as an explicit null, so the body has the same members
    // either way.
    json body = {{"email", email}, {"password", password}, {"totp", totp ? json(*totp) : json(nullptr)}};
    // `password` refers to the value the frame read, and the body has its own copy by now. Wiping
    // keeps the length, so doing it one line earlier would send an eight-letter password as eight
    // zero bytes.
    wipe(password);
    body["device_label"] = co_await account_common::device_label(*app, *state);
    AccountRequest request{Method::Post, "/v1/auth/login", std::move(body), false};
    auto reply = co_await account_call(*app, *state, std::move(request));
    if (!reply) co_return reject(reply.error());
    const std::string* token = string_member(*reply, "token");
    // Unlike in account_verify, a missing token is a failure here, since without one the
    // installation would not be signed in. A reply that is not an object ends here too.
    if (!token) co_return reject(core::ui_error("protocol", "Antwort ohne Token"));
    auto stored = account::write_account_token(*state->key_store_handle, *token);
    if (!stored) co_return reject(stored.error());
    // The reply is known to be an object, as a token was found in it. The page gets only the
    // account, or null when there is none.
    const auto account = reply->find("account");
    co_return resolve_value(account != reply->end() ? *account : json(nullptr));
}

asio::awaitable<CommandAnswer> account_logout(CommandCall call, bool everywhere) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    // Without a stored token the service is not asked, but the deletion below still runs.
    if (auto token = account::read_account_token(*state->key_store_handle)) {
        wipe(*token);
        // Signed out here whatever the service makes of it.
        AccountRequest request{Method::Post, everywhere ? "/v1/auth/logout-all" : "/v1/auth/logout",
                               std::nullopt, true};
        (void)co_await account_call(*app, *state, std::move(request));
    }
    // Follows the request, so the token is still in the key store while the service is told. This
    // is the only failure the body reports; the result of the request is dropped.
    auto deleted = account::write_account_token(*state->key_store_handle, std::nullopt);
    if (!deleted) co_return reject(deleted.error());
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> account_mfa_setup(CommandCall call) {
    AccountRequest request{Method::Post, "/v1/me/mfa/setup", std::nullopt, true};
    co_return co_await pass_through(call.app, call.state, std::move(request));
}

asio::awaitable<CommandAnswer> account_mfa_enable(CommandCall call, std::string code) {
    co_return co_await mfa_change(std::move(call), "/v1/me/mfa/enable", code);
}

asio::awaitable<CommandAnswer> account_mfa_disable(CommandCall call, std::string code) {
    co_return co_await mfa_change(std::move(call), "/v1/me/mfa/disable", code);
}

// Keys are matched to body parameters by position, and command() checks only their number and
// types. account_verify takes three texts, so swapping "channel" and "code" here would compile and
// send each under the other's name.
constexpr std::tuple kCommands{
    command("account_status", Needs::State, account_status),
    command("account_register", Needs::State, account_register,
            required("request", account_common::read_any)),
    command("account_verify", Needs::State, account_verify, required("email", read_text),
            required("channel", read_text), required("code", read_text)),
    command("account_resend", Needs::State, account_resend, required("email", read_text),
            required("channel", read_text)),
    command("account_login", Needs::State, account_login, required("email", read_text),
            required("password", read_text), optional("totp", read_text)),
    command("account_logout", Needs::State, account_logout, required("everywhere", read_bool)),
    command("account_mfa_setup", Needs::State, account_mfa_setup),
    command("account_mfa_enable", Needs::State, account_mfa_enable, required("code", read_text)),
    command("account_mfa_disable", Needs::State, account_mfa_disable, required("code", read_text)),
};

}  // namespace

// The rows are a constexpr variable with static storage, so the span stays valid after the return.
std::span<const CommandEntry> account_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

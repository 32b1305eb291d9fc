// Donations, the web pages they lead to, and the ICE servers of a call.

#include "account/account_token.h"
#include "account/browser_url.h"
#include "account/ice_servers.h"
#include "shell/account_call.h"
#include "shell/commands.h"
#include "shell/commands_account.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {
namespace {

using account::AccountRequest;
using account::Method;
using account_common::pass_through;
using nlohmann::json;

// Serves the donation commands, opens web addresses in the desktop's browser and puts together the
// ICE servers for a call. The three donation commands each send one account request and pass the
// reply through unchanged. Opening an address is a command of its own that uses the shell and no
// account state. The ICE list is built from the stored STUN setting and, when an account token
// exists, from a TURN request to the account service.
asio::awaitable<CommandAnswer> account_donations(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Get, "/v1/me/donations", std::nullopt, true};
    co_return co_await pass_through(app, state, std::move(request));
}

// The amount is in whole cents, so 5.00 goes out as "amount_cents": 500. Amount and interval are
// passed on as the page gave them.
asio::awaitable<CommandAnswer> account_donation_checkout(CommandCall call, std::int64_t amount,
                                                         std::string interval) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Post, "/v1/donations/checkout",
                           json{{"amount_cents", amount}, {"interval", interval}}, true};
    co_return co_await pass_through(app, state, std::move(request));
}

asio::awaitable<CommandAnswer> account_donation_portal(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Post, "/v1/me/donations/portal", std::nullopt, true};
    co_return co_await pass_through(app, state, std::move(request));
}

// The address is checked before it reaches the shell, since the page supplies the text. A refused
// address gets "url_invalid", a failing handler "open_failed", so the page can tell the two apart.
asio::awaitable<CommandAnswer> open_url(CommandCall call, std::string url) {
    const std::shared_ptr<AppContext>& app = call.app;
    if (!account::is_openable_url(url)) {
        co_return reject(core::ui_error("url_invalid", "Nur https-Adressen werden geöffnet."));
    }
    // The desktop's URL handler takes it from here; whether the browser
    // shows the page is not observed, but a handler that refuses it is.
    auto opened = co_await app->shell().open_url(std::move(url));
    if (!opened)
        co_return reject(
            core::ui_error("open_failed", "Browser konnte nicht geöffnet werden: " + opened.error()));
    co_return resolve_null();
}

// Has no rejecting path: without a STUN setting, a token or a usable TURN reply the list is
// shorter, or empty. A STUN entry comes before the TURN entry.
asio::awaitable<CommandAnswer> call_ice_servers(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    // Copied out within a small scope, so that the read access to the settings ends before the
    // network request below and a settings save does not have to wait for it.
    std::optional<std::string> stun;
    {
        auto settings = co_await state->current_settings.read();
        stun = settings->stun_server;
    }
    // URLs the page's peer connection would refuse (and with them the whole
    // call) are left out, and an entry only when none of its URLs is left.
    std::vector<account::IceServer> servers;
    const auto add = [&servers](account::IceServer server) {
        if (auto usable = account::usable_part(std::move(server))) servers.push_back(std::move(*usable));
    };
    // A setting of nothing but blanks counts as not set and adds no entry.
    if (stun && !trim_unicode(*stun).empty()) add(account::IceServer{{*stun}, std::nullopt, std::nullopt});
    // The token is read just to learn whether there is one; without it no TURN request is made.
    // Its text is not used here, so it is wiped at once instead of staying in memory during the
    // request.
    if (auto token = account::read_account_token(*state->key_store_handle)) {
        account_common::wipe(*token);
        AccountRequest request{Method::Get, "/v1/turn", std::nullopt, true};
        auto turn = co_await account_call(*app, *state, std::move(request));
        // Every failure only means no TURN entry.
        if (turn) {
            // A reply that arrived may still hold no entry, and add can drop one with no usable
            // URL; both leave the list as it is.
            if (auto entry = account::turn_entry(*turn)) add(std::move(*entry));
        }
    }
    co_return resolve_json(account::ice_servers_json(servers));
}

constexpr std::tuple kCommands{
    command("account_donations", Needs::State, account_donations),
    command("account_donation_checkout", Needs::State, account_donation_checkout,
            required("amountCents", read_i64), required("interval", read_text)),
    command("account_donation_portal", Needs::State, account_donation_portal),
    command("open_url", Needs::Nothing, open_url, required("url", read_text)),
    command("call_ice_servers", Needs::State, call_ice_servers),
};

}  // namespace

std::span<const CommandEntry> account_page_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

// The account's devices: the list, the claim of this device with a signature
// of its device key, the name and unattended-access switch, removal.

#include <fmt/format.h>

#include "account/device_claim.h"
#include "shell/account_call.h"
#include "shell/commands.h"
#include "shell/commands_account.h"
#include "shell/core_launch.h"
#include "shell/json_value_readers.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::desktop::commands {
namespace {

using account::AccountRequest;
using account::Method;
using account_common::pass_through;
using account_common::resolve_value;
using nlohmann::json;

// Passes the device commands on to the account service and hands its answers, or its errors, back
// to the page. Listing and updating build one request and leave the rest to pass_through, while
// removal drops the service's reply and answers null. Claiming is the long path: it needs the
// account ID from the service and the device ID, signature and public key from the running core
// before it can post. The table at the end ties each command name to its function and argument
// readers.
std::string device_path(std::uint64_t device_id) { return fmt::format("/v1/devices/{}", device_id); }

asio::awaitable<CommandAnswer> account_devices(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Get, "/v1/devices", std::nullopt, true};
    co_return co_await pass_through(app, state, std::move(request));
}

// Each step needs the one before: the signed message contains the account ID and the device ID, so
// both must be known before the core signs. A failure to get either ends the claim with its own
// error code, and nothing is posted.
asio::awaitable<CommandAnswer> account_claim_this_device(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;

    AccountRequest me_request{Method::Get, "/v1/me", std::nullopt, true};
    auto me = co_await account_call(*app, *state, std::move(me_request));
    if (!me) co_return reject(me.error());
    const auto id = me->is_object() ? me->find("id") : me->end();
    // A reply that is no object, has no "id", holds an "id" that is not a string or holds text
    // that is no UUID ends in the same empty value, and so in the one "protocol" error below.
    const auto account_id =
        id != me->end() && id->is_string() ? account::parse_uuid(id->get<std::string>()) : std::nullopt;
    if (!account_id) co_return reject(core::ui_error("protocol", "Konto-ID fehlt"));

    // Kept until the claim ends, also if a settings save replaces it.
    const core::Core core = co_await current_core(*state);
    std::optional<std::uint64_t> device_id;
    // The core handle can be empty, so it is tested before use. No core and a core without an ID
    // both leave device_id empty and get the same answer.
    if (core) device_id = co_await core.device_id();
    if (!device_id) {
        co_return reject(
            core::ui_error("not_registered", "Dieses Gerät hat noch keine Device-ID (Server nicht erreichbar?)."));
    }
    account::ClaimFields fields;
    fields.device_id = *device_id;
    // The clock is read once. The signature covers this value, so the body has to carry the same
    // one; a second reading could differ by a millisecond and no longer match the signed message.
    fields.signed_at_ms = account::unix_millis(std::chrono::system_clock::now());
    const auto message = account::claim_message(*account_id, *device_id, fields.signed_at_ms);
    std::vector<std::uint8_t> to_sign(message.begin(), message.end());
    fields.signature = co_await core.sign_with_device_key(std::move(to_sign));
    const core::AnnounceInfo identity = co_await core.announce_info();
    fields.public_key = identity.public_key;
    fields.name = co_await account_common::device_label(*app, *state);

    AccountRequest claim{Method::Post, "/v1/devices/claim", account::claim_body(fields), true};
    co_return co_await pass_through(app, state, std::move(claim));
}

asio::awaitable<CommandAnswer> account_device_update(CommandCall call, std::uint64_t device_id,
                                                     std::optional<std::string> name,
                                                     std::optional<bool> unattended) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    json body = json::object();
    // Both keys are sent in every update, with null for an argument the page left out. Setting
    // just the name to "Laptop" gives {"name":"Laptop","unattended_enabled":null}.
    body["name"] = name ? json(*name) : json(nullptr);
    body["unattended_enabled"] = unattended ? json(*unattended) : json(nullptr);
    AccountRequest request{Method::Patch, device_path(device_id), std::move(body), true};
    co_return co_await pass_through(app, state, std::move(request));
}

asio::awaitable<CommandAnswer> account_device_remove(CommandCall call, std::uint64_t device_id) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;
    AccountRequest request{Method::Delete, device_path(device_id), std::nullopt, true};
    // Uses account_call rather than pass_through, because the content of a successful reply is not
    // wanted: the page gets null, or the error of the request.
    auto removed = co_await account_call(*app, *state, std::move(request));
    if (!removed) co_return reject(removed.error());
    co_return resolve_null();
}

// The readers stand in the order of the function's parameters after the call: deviceId, name,
// unattendedEnabled. Reordering one side means reordering the other.
constexpr std::tuple kCommands{
    command("account_devices", Needs::State, account_devices),
    command("account_claim_this_device", Needs::State, account_claim_this_device),
    command("account_device_update", Needs::State, account_device_update, required("deviceId", read_u64),
            optional("name", read_text), optional("unattendedEnabled", read_bool)),
    command("account_device_remove", Needs::State, account_device_remove, required("deviceId", read_u64)),
};

}  // namespace

std::span<const CommandEntry> account_device_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

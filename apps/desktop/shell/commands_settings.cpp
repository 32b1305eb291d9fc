// The settings commands, the access password and the owner's answer to an
// access request.

#include <fmt/format.h>
#include <sodium.h>

#include "account/account_token.h"
#include "identity/utf8.h"
#include "runtime/logging.h"
#include "service/core_start.h"
#include "shell/blocking_work.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/json_value_readers.h"
#include "shell/settings_file.h"

namespace kestavon::desktop::commands {
namespace {

constexpr std::size_t kMinPasswordChars = 8;

// The granted flags for an accepted request, from the dialog's four.
struct PermissionsArg {
    bool remote_control = false;
    bool clipboard = false;
    bool file_transfer = false;
    bool audio = false;
};

ValueResult<PermissionsArg> read_permissions_arg(const nlohmann::json& v) {
    if (!v.is_object()) return rt::err("expected an object, found " + describe_json_value(v));
    PermissionsArg p;
    for (auto [name, field] : {std::pair{"remote_control", &p.remote_control}, std::pair{"clipboard", &p.clipboard},
                               std::pair{"file_transfer", &p.file_transfer}, std::pair{"audio", &p.audio}}) {
        auto flag = read_field(v, name, read_bool);
        if (!flag) return rt::err(std::move(flag).error());
        *field = *flag;
    }
    return p;
}

ValueResult<Settings> read_settings_arg(const nlohmann::json& v) { return settings_from_json(v); }

// The characters of a UTF-8 text: the bytes that are not continuation bytes.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Writes the key store on the blocking pool; the error is the store's text.
template <class F>
asio::awaitable<rt::Result<void, core::UiError>> key_store_write(const AppContext& app, F write) {
    auto done = co_await run_blocking_write_for(app.blocking(), app.config().timings.key_store_work,
                                                std::move(write));
    if (!done) co_return rt::err(core::ui_error("identity", "Schlüsselspeicher-Zugriff fehlgeschlagen: " + done.error().text));
    if (!*done) co_return rt::err(core::ui_error("identity", done->error().message()));
    co_return rt::ok<core::UiError>();
}

// Writes the settings the program runs with back over a file that already
// holds new ones; a failure is logged, as the caller answers its own.
asio::awaitable<void> restore_settings_file(const AppContext& app, const std::filesystem::path& path,
                                            const Settings& previous) {
    auto write = [path, previous] { return write_settings_file(path, previous); };
    auto restored =
        co_await run_blocking_write_for(app.blocking(), app.config().timings.file_work, std::move(write));
    if (!restored || !*restored) {
        rt::logger("kestavon_desktop_lib")
            ->error("vorige Einstellungen nicht zurückgeschrieben error=\"{}\"",
                    restored ? restored->error() : restored.error().text);
    }
}

// Puts `core` in place of the running core's handle.
asio::awaitable<void> replace_core(AppState& state, core::Core core) {
    auto handle = co_await state.core_handle.write();
    *handle = std::move(core);
}

asio::awaitable<CommandAnswer> settings_get(CommandCall call) {
    Settings settings = *co_await call.state->current_settings.read();
    co_return resolve_json(settings_to_json(settings));
}

asio::awaitable<CommandAnswer> settings_save(CommandCall call, const Settings& settings) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;

    // One save (or installation) at a time, from the check to the new core.
    auto restarting = co_await state->restart_lock.lock();

    if (auto checked = rendezvous_config(settings); !checked) {
        co_return reject(core::ui_error("settings", checked.error()));
    }
    const auto path = settings_path(app->config().env);
    if (!path) co_return reject(core::ui_error("settings", "kein Datenverzeichnis"));
    const Settings before = *co_await state->current_settings.read();
    // Named, not a temporary of the co_await statement (g++ 12 would destroy
    // its captures twice); so are the other blocking callables here.
    auto write = [path = *path, settings](CommitGate& gate) {
        return write_settings_file(path, settings, &gate);
    };
    auto written =
        co_await run_blocking_for(app->blocking(), app->config().timings.file_work, std::move(write));
    if (!written) co_return reject(core::ui_error("settings", written.error().text));
    if (!*written) co_return reject(core::ui_error("settings", written->error()));

    // The account token was issued by the service at the old address; sent
    // to whatever the new one names it would reach another server. A new
    // address therefore signs the user out, once it is stored: a save that
    // fails before leaves the user signed in with the old settings.
    if (before.api_url != settings.api_url) {
        auto sign_out = [store = state->key_store_handle] {
            return account::write_account_token(*store, std::nullopt);
        };
        auto deleted = co_await run_blocking_write_for(app->blocking(), app->config().timings.key_store_work,
                                                       std::move(sign_out));
        if (!deleted || !*deleted) {
            // The token stays, so the stored address must be the one it
            // belongs to again.
            co_await restore_settings_file(*app, *path, before);
            // Code "keystore", as the deletion's own failure has it.
            if (!deleted) {
                const std::string text = "Schlüsselspeicher-Zugriff fehlgeschlagen: " + deleted.error().text;
                co_return reject(core::ui_error("keystore", text));
            }
            co_return reject(deleted->error());
        }
    }

    if (settings.device_name) {
        const std::string name(trim_unicode(*settings.device_name));
        if (!name.empty()) {
            auto store_name = [store = state->key_store_handle, name] { return store->store_device_name(name); };
            auto stored = co_await key_store_write(*app, std::move(store_name));
            if (!stored) co_return reject(stored.error());
        }
    }

    const core::Core old_core = co_await current_core(*state);
    co_await core::shutdown(old_core);
    auto started = co_await launch_core(app, state->key_store_handle, settings);
    if (!started) {
        // The page must not be left talking to a stopped core: start one
        // again with the settings it ran with.
        const Settings previous = *co_await state->current_settings.read();
        auto again = co_await launch_core(app, state->key_store_handle, previous);
        if (again) {
            co_await replace_core(*state, std::move(again).value());
        } else {
            rt::logger("kestavon_desktop_lib")
                ->error("Kern mit den vorigen Einstellungen nicht wieder gestartet error=\"{}\"", again.error());
        }
        co_return reject(core::ui_error("core", started.error()));
    }
    co_await replace_core(*state, std::move(started).value());
    {
        auto current = co_await state->current_settings.write();
        *current = settings;
    }
    co_return resolve_null();
}

// The text is the one the frame read, wiped here once it is no longer needed.
asio::awaitable<CommandAnswer> access_password_set(CommandCall call, std::optional<std::string>& password) {
    std::optional<identity::SecretBytes> secret;
    if (password && !password->empty()) {
        if (scalar_count(*password) < kMinPasswordChars) {
            co_return reject(core::ui_error(
                "password_too_short", fmt::format("Das Zugriffspasswort braucht mindestens {} Zeichen", kMinPasswordChars)));
        }
        secret = identity::secret_copy(*password);
    }
    if (password) sodium_memzero(password->data(), password->size());

    const core::Core core = co_await current_core(*call.state);
    auto store_password = [store = core.key_store(), secret]() {
        if (!secret) return store->store_secret(identity::kAccessPasswordSecret, std::nullopt);
        return store->store_secret(identity::kAccessPasswordSecret, std::span<const std::uint8_t>(*secret));
    };
    auto stored = co_await key_store_write(*call.app, std::move(store_password));
    if (!stored) co_return reject(stored.error());
    co_await core.set_access_password(std::move(secret));
    co_return resolve_null();
}

asio::awaitable<CommandAnswer> access_respond(CommandCall call, std::uint64_t request_id, bool accept,
                                              std::optional<PermissionsArg> permissions) {
    auto answer = call.state->pending_access.take(request_id);
    if (!answer) co_return reject(core::ui_error("no_request", "Anfrage ist nicht mehr offen"));
    session::AccessDecision decision = session::AccessDecision::deny();
    if (accept) {
        const PermissionsArg given = permissions.value_or(PermissionsArg{true, false, false, false});
        protocol::Permissions granted;
        granted.set_remote_control(given.remote_control);
        granted.set_view_only(!given.remote_control);
        granted.set_clipboard(given.clipboard);
        granted.set_file_transfer(given.file_transfer);
        granted.set_audio(given.audio);
        decision = session::AccessDecision::allow(std::move(granted));
    }
    // The waiting side may be gone already; the decision is then dropped.
    (void)answer->send(std::move(decision));
    co_return resolve_null();
}

constexpr std::tuple kCommands{
    command("settings_get", Needs::State, settings_get),
    command("settings_save", Needs::State, settings_save, required("settings", read_settings_arg)),
    command("access_password_set", Needs::State, access_password_set, optional("password", read_text)),
    command("access_respond", Needs::State, access_respond, required("requestId", read_u64),
            required("accept", read_bool), optional("permissions", read_permissions_arg)),
};

}  // namespace

std::span<const CommandEntry> settings_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

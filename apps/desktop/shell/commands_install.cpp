// Installation for the current user and the autostart entry.

#include "runtime/logging.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "service/core_start.h"
#include "shell/autostart.h"
#include "shell/blocking_work.h"
#include "shell/commands.h"
#include "shell/core_launch.h"
#include "shell/install_paths.h"
#include "shell/installation.h"
#include "shell/json_value_readers.h"

namespace kestavon::desktop::commands {
namespace {

// Hands over to the installed copy, which is already starting: the running
// program ends shortly after its answer went out.
asio::awaitable<void> exit_after_install(std::shared_ptr<AppContext> app) {
    co_await rt::sleep_for(app->config().timings.exit_after_install);
    app->shell().exit(0);
}

asio::awaitable<CommandAnswer> install_status(CommandCall call) {
    const std::shared_ptr<AppContext>& app = call.app;
    // Named, not a temporary of the co_await statement: g++ 12 would destroy
    // its captures twice.
    auto query = [ctx = app->config().install] { return desktop::install_status(ctx); };
    auto status = co_await run_blocking_for(app->blocking(), app->config().timings.file_work, std::move(query));
    InstallStatus fallback;
    if (const auto dir = programs_install_dir(app->config().install.env)) {
        fallback.install_dir = dir->string();
    }
    co_return resolve_json(install_status_json(status ? *status : fallback));
}

asio::awaitable<CommandAnswer> install_local(CommandCall call, bool autostart) {
    const std::shared_ptr<AppContext>& app = call.app;
    const std::shared_ptr<AppState>& state = call.state;

    auto restarting = co_await state->restart_lock.lock();
    co_await core::shutdown(co_await current_core(*state));
    // Called off at the time limit while nothing is in place yet; once the
    // copy is renamed into place the answer waits for the real outcome, so a
    // time-out never leaves a second copy starting behind the user's back.
    auto install = [ctx = app->config().install, with_autostart = autostart](CommitGate& gate) {
        return install_to_programs(ctx, with_autostart, &gate);
    };
    auto installed = co_await run_blocking_for(app->blocking(), app->config().timings.install_work, std::move(install));
    if (installed && *installed) {
        rt::spawn(app->executor(), [app] { return exit_after_install(app); }, "exit after install");
        co_return resolve_json(installed->value().string());
    }
    const std::string message = installed ? installed->error() : installed.error().text;
    // The program goes on, so it needs a core again.
    const Settings settings = *co_await state->current_settings.read();
    auto again = co_await launch_core(app, state->key_store_handle, settings);
    if (again) {
        auto handle = co_await state->core_handle.write();
        *handle = std::move(again).value();
    } else {
        rt::logger("kestavon_desktop_lib")->error("Kern nach der Installation nicht wieder gestartet error=\"{}\"",
                                                  again.error());
    }
    co_return reject(core::ui_error("install", message));
}

asio::awaitable<CommandAnswer> autostart_set(CommandCall call, bool enabled) {
    const std::shared_ptr<AppContext>& app = call.app;
    const auto& ctx = app->config().install;
    auto change = [ctx, on = enabled] { return set_autostart_entry(ctx, on); };
    auto changed =
        co_await run_blocking_write_for(app->blocking(), app->config().timings.file_work, std::move(change));
    if (!changed) co_return reject(core::ui_error("autostart", changed.error().text));
    if (!*changed) co_return reject(core::ui_error("autostart", changed->error()));
    co_return resolve_json(autostart_exists(ctx));
}

constexpr std::tuple kCommands{
    command("install_status", Needs::Nothing, install_status),
    command("install_local", Needs::State, install_local, required("autostart", read_bool)),
    command("autostart_set", Needs::Nothing, autostart_set, required("enabled", read_bool)),
};

}  // namespace

std::span<const CommandEntry> install_commands() {
    return rows_of<kCommands>;
}

}  // namespace kestavon::desktop::commands

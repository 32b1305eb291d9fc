/*
 * Turns the window system's callbacks into work on the runtime. on_ready comes first: it blocks
 * until a core has started and then publishes the application state, which a session's closing
 * task looks up through the shared context. The later handlers do not wait for the core: commands
 * go to the dispatcher, and closing a session window spawns a task that disconnects the session
 * its label names.
 */
#include "shell/desktop_app.h"

#include <algorithm>
#include <charconv>

#include "runtime/logging.h"
#include "runtime/runtime.h"
#include "shell/core_launch.h"
#include "shell/settings_file.h"

namespace kestavon::desktop {
namespace {

// The context is taken by value, so it lives as long as this task. With no state stored yet there
// is no core to ask, and the task just ends.
asio::awaitable<void> close_session_for_window(std::shared_ptr<AppContext> app, std::uint64_t session) {
    auto state = app->state();
    if (!state) co_return;
    const core::Core core = co_await current_core(*state);
    co_await core.disconnect_session(session);
}

}  // namespace

std::optional<std::uint64_t> session_of_window(std::string_view label) {
    constexpr std::string_view prefix = "session-";
    if (!label.starts_with(prefix)) return std::nullopt;
    const auto digits = label.substr(prefix.size());
    // "session-42" gives 42, while "session-", "session-4x" and "session--1" give none. The digits
    // can still be too many: 18446744073709551616 is one past the 64-bit range, and from_chars
    // reports that as an error below.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

DesktopApp::DesktopApp(rt::Runtime& runtime, DesktopConfig config)
    : runtime_(runtime),
      app_(std::make_shared<AppContext>(runtime, std::move(config))),
      dispatcher_(std::make_shared<Dispatcher>(app_)) {}

rt::Result<void, std::string> DesktopApp::on_ready() {
    const auto& cfg = app_->config();
    Settings settings = load_settings(cfg.env, cfg.builtin);
    ChosenKeyStore store;
    if (cfg.choose_key_store) std::tie(store.kind, store.store) = cfg.choose_key_store(cfg.env);
    else store = open_key_store(cfg.env);
    auto launched = runtime_.block_on([app = app_, key_store = store.store, settings]() {
        return launch_core(app, key_store, settings);
    });
    // Two results are nested here: the outer one fails when the task itself gave no result, the
    // inner one carries launch_core's own error.
    if (!launched) return rt::err("Kernstart abgebrochen: " + launched.error().description());
    if (!*launched) return rt::err(std::move(*launched).error());
    // Stored only after a good start, so code that finds a state also finds a core handle in it.
    app_->manage(std::make_shared<AppState>(store.kind, store.store, std::move(*launched).value(), settings));

    const bool minimized_arg = std::find(cfg.args.begin(), cfg.args.end(), "--minimized") != cfg.args.end();
    if (settings.start_minimized || minimized_arg) app_->shell().hide("main");
    return {};
}

// Returns true only for the main window, which is hidden and can be brought back from the tray.
// For a session window the disconnect runs as its own task and the answer is false at once.
bool DesktopApp::on_close_requested(std::string_view label) {
    if (label == "main") {
        app_->shell().hide("main");
        return true;
    }
    if (const auto session = session_of_window(label)) {
        rt::spawn(
            app_->executor(), [app = app_, id = *session] { return close_session_for_window(app, id); },
            "close session window");
    }
    return false;
}

void DesktopApp::on_tray_open() {
    auto& shell = app_->shell();
    shell.show("main");
    shell.unminimize("main");
    shell.set_focus("main");
}

void DesktopApp::on_tray_quit() { app_->shell().exit(0); }

void DesktopApp::on_command(std::string name, std::string args_json, CommandReply reply) {
    dispatcher_->dispatch(std::move(name), std::move(args_json), std::move(reply));
}

}  // namespace kestavon::desktop

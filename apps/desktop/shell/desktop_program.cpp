/*
 * Prepares the process and gathers what DesktopApp needs into one configuration. prepare_process
 * runs first and does not return if logging or the crypto library cannot start. program_config
 * then fills the configuration from the process, the build's defaults and the runtime, and wraps
 * the shell in a shared pointer that never deletes it.
 */
#include "shell/desktop_program.h"

#include <iostream>

#include "identity/crypto_start.h"
#include "remote/x11/x11_backend.h"
#include "shell/builtin_defaults.h"
#include "shell/log_setup.h"
#include "shell/process_start.h"

namespace kestavon::desktop {

void prepare_process() {
    if (const auto exe = current_exe_path()) apply_portable_mode(exe->parent_path());
    const auto options = log_options_from(identity::process_environment(), std::cerr);
    if (auto installed = install_logging(options.filter, make_log_sink(options.color, stdout)); !installed) {
        fail_startup(installed.error());
    }
    start_crypto_or_fail(identity::start_crypto);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        if (argv[i]) args.emplace_back(argv[i]);
    return args;
}

DesktopConfig program_config(rt::Runtime& runtime, WebviewShell& shell, std::vector<std::string> args) {
    DesktopConfig c;
    // The window system owns the shell and keeps it for the process's life.
    c.shell = std::shared_ptr<WebviewShell>(&shell, [](WebviewShell*) {});
    c.args = std::move(args);
    c.env = identity::process_environment();
    c.host_name = system_host_name;
    c.builtin = builtin_defaults();
    c.core_timings = core::Timings{};
    remote::X11BackendConfig x11;
    x11.blocking = runtime.blocking_executor();
    // Copied from core_timings, which therefore has to be set before this line; a later change
    // there would not reach the backend.
    x11.timings = c.core_timings.capture;
    // The settings are captured by value because the factory is called after this function has
    // returned. Each call makes a new backend.
    c.make_backend = [x11] { return std::make_shared<remote::X11Backend>(x11); };
    c.install = process_install_context();
    return c;
}

}  // namespace kestavon::desktop

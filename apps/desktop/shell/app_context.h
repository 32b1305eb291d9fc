#pragma once
// The application handle: what every command body, the access handler, the
// event bridge and the window handlers reach the program through. Made once
// by the program's start; tasks hold it by shared pointer.

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/data_dir.h"
#include "runtime/runtime.h"
#include "service/core_config.h"
#include "service/timings.h"
#include "shell/app_state.h"
#include "shell/installation.h"
#include "shell/settings_rules.h"
#include "shell/timings.h"
#include "shell/webview_shell.h"

namespace kestavon::desktop {

// What the program's start wires together.
struct DesktopConfig {
    std::shared_ptr<WebviewShell> shell;
    // The command-line arguments after the program's name.
    std::vector<std::string> args;
    identity::EnvLookup env;
    HostNameLookup host_name;
    BuiltinDefaults builtin;
    // The platform backend and mDNS facility of every core the shell starts
    // (the X11 backend and the system's avahi daemon in the program).
    core::BackendFactory make_backend;
    core::MdnsFactory make_mdns;
    core::Timings core_timings;
    // Chooses the key store at start; empty: the file store of the data
    // directory, else the volatile one (open_key_store).
    std::function<std::pair<std::string, std::shared_ptr<identity::KeyStore>>(const identity::EnvLookup&)>
        choose_key_store;
    Timings timings;
    // How many session_input and session_command calls of one session may
    // wait for the session to take them, the one waiting for room in the
    // session included. Past it a pointer move takes the place of the move
    // waiting last, while presses, releases, wheel steps and commands still
    // wait, up to session_queue_hard_limit calls; only past that (a page
    // that floods a stalled session) is a call refused with "session_busy".
    std::size_t session_queue_limit = 1024;
    std::size_t session_queue_hard_limit = 4096;
    InstallContext install;
    // The certificate authorities the account client trusts instead of the
    // system's store; none in the program (tests hand in their own).
    std::optional<std::string> account_ca_file;
};

class AppContext {
public:
    // `runtime` runs the commands, the cores and the blocking work; it must
    // outlive every task that holds the context.
    AppContext(rt::Runtime& runtime, DesktopConfig config)
        : config_(std::move(config)), executor_(runtime.executor()), blocking_(runtime.blocking_executor()) {}
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    const DesktopConfig& config() const { return config_; }
    WebviewShell& shell() const { return *config_.shell; }
    const asio::any_io_executor& executor() const { return executor_; }
    asio::thread_pool::executor_type blocking() const { return blocking_; }

    // The application state, none until the setup hook has stored it.
    std::shared_ptr<AppState> state() const { return state_.load(); }
    void manage(std::shared_ptr<AppState> state) { state_.store(std::move(state)); }

private:
    const DesktopConfig config_;
    const asio::any_io_executor executor_;
    const asio::thread_pool::executor_type blocking_;
    std::atomic<std::shared_ptr<AppState>> state_;
};

}  // namespace kestavon::desktop

/*
 * Picks the store for the device identity, builds a core from the settings and connects it to the
 * shell. The store is made apart from the core and passed in, so a later core can start on the
 * same identity. launch_core returns a core only once it has started, its access handler is set
 * and a task forwards its events.
 */
#include "shell/core_launch.h"

#include <filesystem>
#include <system_error>

#include "identity/os_key_store.h"
#include "identity/volatile_key_store.h"
#include "runtime/logging.h"
#include "service/core_start.h"
#include "shell/access_requests.h"
#include "shell/event_bridge.h"

#include "runtime/coroutine_frame_warning.h"

namespace kestavon::desktop {

ChosenKeyStore open_key_store(const identity::EnvLookup& env) {
    auto dir = identity::data_dir(env);
    if (dir) {
        auto store_dir = identity::key_store_dir(*dir);
        // key_store_dir takes an existing name as done; a file or a link there
        // would only fail later, at the core's start.
        std::error_code ec;
        // symlink_status looks at the name itself, so even a link to a real folder is refused. A
        // failed lookup does not report a folder either and ends in the same refusal.
        if (store_dir && !std::filesystem::is_directory(std::filesystem::symlink_status(*store_dir, ec))) {
            store_dir = rt::err(identity::KeyStoreError::access(store_dir->string() + ": kein Ordner"));
        }
        if (store_dir) return {"os", std::make_shared<identity::OsKeyStore>(*store_dir)};
        // Both ways to fail leave their error in dir, so the warning below reads the reason from
        // one place.
        dir = rt::err(std::move(store_dir).error());
    }
    rt::logger("kestavon_desktop_lib")
        ->warn("kein OS-Schlüsselspeicher, Identität flüchtig error=\"{}\"", dir.error().message());
    return {"volatile", std::make_shared<identity::VolatileKeyStore>()};
}

asio::awaitable<rt::Result<core::Core, std::string>> launch_core(std::shared_ptr<AppContext> app,
                                                                std::shared_ptr<identity::KeyStore> key_store,
                                                                Settings settings) {
    const auto& cfg = app->config();
    auto rendezvous = rendezvous_config(settings);
    if (!rendezvous) co_return rt::err(std::move(rendezvous).error());

    core::CoreConfig config;
    config.device_label = resolve_device_label(settings, cfg.env, cfg.host_name);
    config.bind_addr = asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    config.rendezvous = std::move(*rendezvous);
    config.key_store = std::move(key_store);
    config.make_backend = cfg.make_backend;
    config.make_mdns = cfg.make_mdns;
    config.timings = cfg.core_timings;
    auto started = co_await core::start(app->executor(), std::move(config));
    if (!started) co_return rt::err(started.error().code + ": " + started.error().message);
    core::Core core = std::move(started).value();

    co_await core.set_access_handler(shell_access_handler(app));
    auto events = core.subscribe_from_start();
    // forward_core_events takes both arguments by value, so its loop owns them after this lambda
    // has returned; mutable lets them be moved out of the captures.
    rt::spawn(app->executor(), [shell = cfg.shell, events = std::move(events)]() mutable {
        return forward_core_events(std::move(shell), std::move(events));
    }, "core event bridge");
    co_return core;
}

// The read guard is held just for the copy, so callers can await on their own handle without
// keeping a writer of core_handle waiting.
asio::awaitable<core::Core> current_core(AppState& state) {
    auto guard = co_await state.core_handle.read();
    co_return *guard;
}

}  // namespace kestavon::desktop

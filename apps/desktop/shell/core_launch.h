#pragma once
// Starting a core for the shell, at program start and after a settings save,
// and choosing the key store once at start.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "identity/key_store.h"
#include "runtime/result.h"
#include "service/core.h"
#include "shell/app_context.h"
#include "shell/settings_rules.h"

namespace kestavon::desktop {

struct ChosenKeyStore {
    std::string kind;  // "os" or "volatile"
    std::shared_ptr<identity::KeyStore> store;
};

// The file store over "<data dir>/identity" (created, owner only), else a
// warning "kein OS-Schlüsselspeicher, Identität flüchtig" with the reason and
// an empty store in memory. Reads and writes no entry.
ChosenKeyStore open_key_store(const identity::EnvLookup& env);

// Starts a core from `settings`: the device label, every IPv4 interface on a
// port the system picks, the rendezvous server of the settings (its form
// checked, not resolved), `key_store`. Then installs the shell's access
// handler and spawns the event bridge over a subscription taken now, so the
// core's own Started event is not forwarded. The error is the rendezvous
// check's text, or "<code>: <message>" of a failed start.
asio::awaitable<rt::Result<core::Core, std::string>> launch_core(std::shared_ptr<AppContext> app,
                                                                std::shared_ptr<identity::KeyStore> key_store,
                                                                Settings settings);

// The running core's handle, copied out of the application state.
asio::awaitable<core::Core> current_core(AppState& state);

}  // namespace kestavon::desktop

#pragma once
// Starting a core state from the program's configuration, and shutting it
// down again. Each successful start makes a new, independent state: new
// endpoint, new event broadcast, an empty registry, session ids from 1.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/result.h"
#include "service/core.h"
#include "service/core_config.h"
#include "service/ui_error.h"

namespace kestavon::core {

// Loads or creates the device identity from the key store, binds the
// endpoint, reads the access password, starts LAN discovery (its failure is
// only a warning), publishes Started and spawns the accept loop and, with a
// rendezvous server configured, the rendezvous loop. Every task of the core
// runs on `executor` (the runtime's, not a strand). Failures: "identity" for
// the key store and a stored key of the wrong length, "network" and the
// other connectivity codes for the socket and the endpoint; nothing has been
// spawned then.
asio::awaitable<rt::Result<Core, UiError>> start(asio::any_io_executor executor, CoreConfig config);

// Withdraws the LAN announcement, stops the core's background tasks,
// disconnects every session and closes the endpoint with "shutdown", waiting at
// most timings.shutdown_drain for its connections to finish closing and
// dropping those still closing then. The
// state stays valid for its holders but no longer works; never fails.
asio::awaitable<void> shutdown(Core core);

}  // namespace kestavon::core

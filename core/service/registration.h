#pragma once
// How a device comes by its device ID: only the rendezvous server assigns
// one. ensure_registered returns the ID the device holds and otherwise
// registers, checks and stores the assigned ID, refreshes the LAN
// announcement and publishes Registered. The rendezvous loop calls it at the
// start of every cycle, the outgoing connect when it needs an ID to ask the
// server for a peer, and the core_register command on the user's request.

#include <asio/awaitable.hpp>

#include <cstdint>

#include "protocol/messages.h"
#include "runtime/result.h"
#include "service/core.h"
#include "service/ui_error.h"

namespace kestavon::core {

// The device's ID, registering for one when it holds none. Registrations are
// serialised from the first look at the ID to the stored ID, so callers that
// find no ID at the same moment share one registration and one ID.
// Failures (the identity record is then unchanged):
//   "no_rendezvous" "Kein Rendezvous-Server konfiguriert" (no ID, no server);
//   the network mapping of every connectivity error and of the server's
//   refusal ("Rendezvous: Internal: db", "Rendezvous: unerwartete Antwort auf
//   Registrierung", ...);
//   "rendezvous" "Antwort ohne Device-ID" or the device-ID rule that the
//   assigned value breaks;
//   "identity" when the key store cannot keep the ID.
asio::awaitable<rt::Result<std::uint64_t, UiError>> ensure_registered(Core core);

// The device's own description, as the registration, the announcement and a
// controller's Hello carry it: its ID when it has one, its name, this
// system's OS code, an empty OS version and the core version.
asio::awaitable<protocol::DeviceInfo> local_device_info(Core core);

}  // namespace kestavon::core

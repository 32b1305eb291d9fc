#pragma once
// Connecting to a device by its device ID: the main thing a user does. The
// LAN is tried first (the target's announced addresses, no server needed);
// otherwise, and when the LAN finds no path while a server is configured,
// the rendezvous server arranges the connection (hole punching, then the
// relay). The session has its id and its events from the moment an attempt
// is certain; it enters the registry once the peer has granted access.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "service/core.h"
#include "service/ui_error.h"

namespace kestavon::core {

// The command body: `target` as the user typed it (blanks and hyphens
// ignored), `password` absent for the owner's approval. "invalid_device_id"
// with the device-ID rule's text, else as connect().
asio::awaitable<rt::Result<std::uint64_t, UiError>> session_connect(Core core, std::string target,
                                                                    std::optional<std::string> password);

// The session id once the peer granted access. Failures before an id was
// taken publish nothing: "no_rendezvous" "Gerät nicht im lokalen Netz
// gefunden und kein Rendezvous-Server konfiguriert", or the registration's
// error. Every later failure ends the session's events with Closed {error,
// the message}: "no_path", the registration's error in the fallback, the
// session opening's error, or those of connect_via_rendezvous.
asio::awaitable<rt::Result<std::uint64_t, UiError>> connect(Core core, std::uint64_t target,
                                                            std::optional<std::string> password);

}  // namespace kestavon::core

#pragma once
// Access requests to the person at this device. When a peer asks to control
// the device without proving the access password, the core hands the request
// to the shell's access handler, which
//   1. enters the request in the pending map (before anyone sees it),
//   2. emits "core://access-request" and brings the main window to the front
//      (show, unminimise, focus),
//   3. waits for the answer that access_respond sends through the map,
//   4. removes the entry and emits "core://access-request-closed" with the id.
// When the core stops waiting first (its 60 s ran out, the session ended),
// the entry is removed and the closed event emitted all the same, exactly
// once, from the waiting frame's destructor. A peer's new request replaces
// its open one; past the map's limit the oldest stranger's request makes room
// (see PendingAccess); either is withdrawn like an unanswered one, and its
// controller told "zu viele offene Anfragen". A request that arrives before
// the application state exists is refused at once and shown to nobody.

#include <memory>

#include "session/access_request.h"
#include "shell/app_context.h"

namespace kestavon::desktop {

asio::awaitable<session::AccessDecision> request_owner_approval(std::shared_ptr<AppContext> app,
                                                                session::AccessRequest request);

// The handler launch_core installs on every core it starts.
std::shared_ptr<session::AccessHandler> shell_access_handler(std::shared_ptr<AppContext> app);

}  // namespace kestavon::desktop

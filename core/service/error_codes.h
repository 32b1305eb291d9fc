#pragma once
// How the core's errors reach the user interface: every failure becomes a
// UiError whose message is the error's own text and whose code is chosen
// here, by the kind of the error. Plain conversions; nothing is logged.

#include "identity/identity_error.h"
#include "net/base/net_error.h"
#include "service/ui_error.h"
#include "session/session_error.h"

namespace kestavon::core {

// "timeout", "no_path", "device_offline" / "device_unknown" for the server's
// refusals with those error codes, else "network".
UiError error_code_from_network(const net::NetError& error);

// Always "identity".
UiError error_code_from_keystore(const identity::IdentityError& error);

// By the kind of the session error; a refusal by its code ("auth_locked",
// "rejected_by_user", "not_supported", "session" for Internal, which carries
// the reason in its own words, else "auth_failed"). A Network error is always
// "network", whatever connectivity error it carries.
UiError error_code_from_session(const session::SessionError& error);

}  // namespace kestavon::core

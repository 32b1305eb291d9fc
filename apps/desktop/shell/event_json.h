#pragma once
// The JSON forms the pages receive: the core's events ("core://event"), the
// error record of a failed command, and an access request. Compact, keys in
// a fixed order, every key always present (null for an absent value). A
// session's own event keeps the session vocabulary's form (session_json.h).
//
//   {"type":"started","device_id":123456789|null,"fingerprint":"…"}
//   {"type":"registered","device_id":123456789}
//   {"type":"rendezvous","online":true,"reflexive_addr":"…"|null,"detail":"…"|null}
//   {"type":"session","id":7,"role":"controller","peer_name":"…","peer_id":…|null,"event":{…}}
//   {"type":"error","error":{"code":"…","message":"…"}}

#include <cstdint>
#include <string>

#include "service/core_event.h"
#include "service/ui_error.h"
#include "session/access_request.h"

namespace kestavon::desktop {

std::string core_event_json(const core::CoreEvent& event);

// {"code":"…","message":"…"}
std::string ui_error_json(const core::UiError& error);

// {"request_id":…,"peer_name":"…","peer_id":…|null,"peer_confirmed":false,"fingerprint":"…",
// "path":"lan"}, the path as the lower-case name of its PathKind
// ("unspecified" for an unknown value); peer_confirmed false when the name
// and ID are only the peer's own claim.
std::string access_request_json(const session::AccessRequest& request);

// "session://<id>", the id in decimal.
std::string session_event_name(std::uint64_t id);

}  // namespace kestavon::desktop

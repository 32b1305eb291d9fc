#pragma once
// The argument `command` of session_command, tagged by "type":
//
//   {"type":"select_monitor","index":u32}
//   {"type":"request_keyframe"}
//   {"type":"set_quality","paused":bool,"max_kbps":u32,"max_fps":u32}
//   {"type":"call","signal":<call signal>}
//
// and the call signal, the same form the session event "call_signal"
// carries:
//
//   {"type":"ring"} {"type":"offer","sdp":"…"} {"type":"answer","sdp":"…"}
//   {"type":"ice","candidate":"…","sdp_mid":"…","sdp_mline_index":u32} {"type":"hangup"}
//
// The tag may stand anywhere and is spelled exactly; every field is required
// (null is no value); other keys are ignored; u32 fields take integers from 0
// to 4294967295 only, texts strings of any length. Values pass unchanged.

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "runtime/result.h"
#include "session/call_signal.h"
#include "session/session_command.h"

namespace kestavon::desktop {

// A command for a controller session's queue, or a call signal for either
// role.
using SessionCommandArg = std::variant<session::SessionCommand, session::CallSignal>;

rt::Result<SessionCommandArg, std::string> read_session_command_arg(const nlohmann::json& value);
rt::Result<session::CallSignal, std::string> read_call_signal(const nlohmann::json& value);

}  // namespace kestavon::desktop

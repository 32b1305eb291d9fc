#pragma once
// The JSON forms of the session vocabulary as the user interface reads them:
// the one serializer of session events. Keys keep the order written here,
// every listed key is always present, tags are "state", "kind" and "type".
//
//   {"kind":"state","state":{"state":"active","path":"lan"}}
//   {"kind":"waiting_approval"}
//   {"kind":"stats","rtt_ms":42,"fps":29.5,"kbps":4500,"loss_percent":0.25,"encoder":"openh264"}
//   {"kind":"closed","reason":"peer_request","detail":""}
//   {"kind":"call_signal","signal":{"type":"ice","candidate":"…","sdp_mid":"0","sdp_mline_index":0}}
//
// Written by hand rather than through a JSON library: the library's number
// printer does not always find a float's shortest form.

#include <string>
#include <string_view>

#include "session/call_signal.h"
#include "session/session_event.h"
#include "session/session_state.h"

namespace kestavon::session {

std::string to_json_text(const SessionEvent& event);
std::string to_json_text(const SessionState& state);
std::string to_json_text(const CallSignal& signal);

// The building blocks, for JSON texts that embed these forms with the same
// rules.
//
// A 32-bit float in its shortest round-trip form (std::to_chars): 0.1f as
// 0.1, not 0.10000000149011612; a whole value keeps a fraction (30.0); NaN
// and infinities as null.
void append_json_float(std::string& out, float value);
// A JSON string: quotes, backslashes and control characters escaped, other
// characters as they are; a malformed UTF-8 sequence becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestavon::session

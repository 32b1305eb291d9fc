#pragma once
// The argument `event` of session_input, tagged by "type":
//
//   {"type":"mouse_move","x":…,"y":…}
//   {"type":"mouse_button","button":0…4294967295,"pressed":bool,"x":…,"y":…}
//   {"type":"wheel","dx":…,"dy":…}
//   {"type":"key","hid":0…4294967295,"pressed":bool}
//
// The tag may stand anywhere; every field is required; other keys are
// ignored; x, y, dx, dy take any number as the nearest float. The browser's
// button numbers (0 main, 1 middle, 2 secondary, 3 back, 4 forward) become
// the protocol's (1 left, 3 middle, 2 right, 4 back, 5 forward); any other
// number becomes 0, which the controlled device refuses. No other value is
// checked or scaled here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "protocol/messages.h"
#include "runtime/result.h"

namespace kestavon::desktop {

std::uint32_t protocol_button(std::uint32_t browser_button);

rt::Result<protocol::InputEvent, std::string> read_input_arg(const nlohmann::json& value);

}  // namespace kestavon::desktop

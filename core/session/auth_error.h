#pragma once
// The refusal the controlled side sends while it authenticates a controller.

#include <cstdint>
#include <string_view>

#include "protocol/messages.h"

namespace kestavon::session {

// AuthResult whose result is an Error {code, detail = text}; the text is copied.
protocol::ControlMessage auth_error(std::int32_t code, std::string_view text);

}  // namespace kestavon::session

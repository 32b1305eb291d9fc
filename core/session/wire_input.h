#pragma once
// The control protocol's InputEvent as the backend's injector takes it.

#include "protocol/messages.h"
#include "remote/input_event.h"

namespace kestavon::session {

// Values are carried over unchecked (the injector refuses what is out of
// range); a negative button number becomes one no mouse has.
remote::InputEvent input_from_wire(const protocol::InputEvent& event);

}  // namespace kestavon::session

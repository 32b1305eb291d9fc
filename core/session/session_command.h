#pragma once
// What a controller session is told through its command channel.

#include <cstdint>
#include <variant>

#include "protocol/messages.h"
#include "session/call_signal.h"

namespace kestavon::session {

namespace command {
struct Input {
    protocol::InputEvent event;
};
struct SelectMonitor {
    std::uint32_t index = 0;
};
struct RequestKeyframe {};
struct SetQuality {
    bool paused = false;
    std::uint32_t max_kbps = 0;
    std::uint32_t max_fps = 0;
};
struct Call {
    CallSignal signal;
};
// Ends the session with LocalRequest after a Bye; a closed command channel
// (every sender gone) counts the same.
struct Disconnect {};
}  // namespace command

using SessionCommand = std::variant<command::Input, command::SelectMonitor, command::RequestKeyframe,
                                    command::SetQuality, command::Call, command::Disconnect>;

}  // namespace kestavon::session

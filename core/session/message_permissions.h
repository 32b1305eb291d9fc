#pragma once
// What the controlled side does with each message the controller sends once
// the session runs, by the permissions granted. The loop acts on the answer;
// the table itself does no I/O.

#include "protocol/messages.h"

namespace kestavon::session {

enum class Handling {
    Inject,             // InputEvent: remote control granted and not view-only
    SelectMonitor,      // to the streaming task
    SetQuality,         // to the streaming task; its profile is not used
    RequestKeyframe,    // to the streaming task, whatever was granted
    Accept,             // allowed and nothing further to do (clipboard text)
    ActionUnavailable,  // an allowed Screenshot, Lock, Restart or Shutdown: only logged
    Pong,               // answer with the Ping's seq and sent_at
    Bye,                // the peer ends the session
    CallSignal,         // size check, then to the user interface
    Ignore,             // Stats, Pong, Error, a message without body: dropped without a log
    Refuse,             // lacks its permission: dropped with a warning
};

Handling handling_of(const protocol::ControlMessage& message, const protocol::Permissions& granted);

}  // namespace kestavon::session

/*
 * Sorts a control message by its body case and looks at the granted permissions only where the
 * answer depends on them. Requested actions go through a second switch of their own. Whatever
 * neither switch knows ends as Refuse, so a new message or action stays blocked until it is given
 * a case.
 */
#include "session/message_permissions.h"

namespace kestavon::session {
namespace {

using Body = protocol::ControlMessage::BodyCase;

// View-only wins over remote control: with both set, input and Lock are refused, while a
// screenshot is still allowed.
bool controls(const protocol::Permissions& p) {
    return p.remote_control() && !p.view_only();
}

Handling allowed_if(bool permitted, Handling h) {
    return permitted ? h : Handling::Refuse;
}

Handling action_handling(std::int32_t action, const protocol::Permissions& p) {
    switch (action) {
        case protocol::ACTION_KIND_SCREENSHOT:
            return allowed_if(p.remote_control() || p.view_only(), Handling::ActionUnavailable);
        case protocol::ACTION_KIND_LOCK: return allowed_if(controls(p), Handling::ActionUnavailable);
        case protocol::ACTION_KIND_RESTART: return allowed_if(p.restart(), Handling::ActionUnavailable);
        case protocol::ACTION_KIND_SHUTDOWN: return allowed_if(p.shutdown(), Handling::ActionUnavailable);
        case protocol::ACTION_KIND_REQUEST_KEYFRAME: return Handling::RequestKeyframe;
        default: return Handling::Refuse;  // Unspecified and unknown actions are never allowed
    }
}

}  // namespace

Handling handling_of(const protocol::ControlMessage& m, const protocol::Permissions& p) {
    switch (m.body_case()) {
        case Body::kInputEvent: return allowed_if(controls(p), Handling::Inject);
        case Body::kSelectMonitor: return Handling::SelectMonitor;
        case Body::kSetQuality: return Handling::SetQuality;
        case Body::kClipboardText: return allowed_if(p.clipboard(), Handling::Accept);
        case Body::kRequestAction: return action_handling(m.request_action().action(), p);
        case Body::kPing: return Handling::Pong;
        case Body::kBye: return Handling::Bye;
        case Body::kCallSignal: return Handling::CallSignal;
        case Body::kStats:
        case Body::kPong:
        case Body::kError:
        case Body::BODY_NOT_SET: return Handling::Ignore;
        // Handshake messages have no place once the session runs, so they are refused whatever was
        // granted.
        case Body::kHello:
        case Body::kHelloAck:
        case Body::kAuthProof:
        case Body::kAuthResult: return Handling::Refuse;
    }
    return Handling::Refuse;
}

}  // namespace kestavon::session

/*
 * Translates one protobuf input event into the matching alternative of the injector's variant,
 * field by field and without keeping state.
 */
#include "session/wire_input.h"

namespace kestavon::session {

remote::InputEvent input_from_wire(const protocol::InputEvent& e) {
    using Case = protocol::InputEvent::EventCase;
    // Without a default label, compiler switch warnings can flag a newly added event kind.
    switch (e.event_case()) {
        case Case::kMouseMove: return remote::MouseMove{e.mouse_move().x(), e.mouse_move().y()};
        case Case::kMouseButton: {
            const auto& b = e.mouse_button();
            return remote::MouseButton{static_cast<std::uint32_t>(b.button()), b.pressed(), b.x(), b.y()};
        }
        case Case::kWheel: return remote::Wheel{e.wheel().delta_x(), e.wheel().delta_y()};
        case Case::kKey: return remote::Key{e.key().hid_usage(), e.key().pressed()};
        case Case::kKeyCombo: return remote::KeyCombo{e.key_combo().combo()};
        case Case::EVENT_NOT_SET: break;
    }
    // An event kind unknown to this schema also parses as not set and ends here, as an empty
    // event.
    return std::monostate{};
}

}  // namespace kestavon::session

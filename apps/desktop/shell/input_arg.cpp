/*
 * Turns a page's input event from JSON into the protocol message. The tag picks the branch, which
 * reads its fields one by one and returns the first error; the message is filled only after all of
 * them were read.
 */
#include "shell/input_arg.h"

#include "shell/json_value_readers.h"

namespace kestavon::desktop {
using nlohmann::json;

// Middle and secondary swap places: 1 becomes 3 and 2 stays 2, while 0, 3 and 4 each move up by
// one.
std::uint32_t protocol_button(std::uint32_t browser_button) {
    switch (browser_button) {
        case 0: return 1;
        case 1: return 3;
        case 2: return 2;
        case 3: return 4;
        case 4: return 5;
        default: return 0;
    }
}

rt::Result<protocol::InputEvent, std::string> read_input_arg(const json& value) {
    // This list and the branches below belong together: the final else takes whatever is not named
    // before it, so a tag added only here would be read as a key.
    auto tag = read_variant_tag(value, {"mouse_move", "mouse_button", "wheel", "key"});
    if (!tag) return rt::err(std::move(tag).error());
    protocol::InputEvent event;
    if (*tag == "mouse_move") {
        auto x = read_field(value, "x", read_f32);
        if (!x) return rt::err(std::move(x).error());
        auto y = read_field(value, "y", read_f32);
        if (!y) return rt::err(std::move(y).error());
        auto* m = event.mutable_mouse_move();
        m->set_x(*x);
        m->set_y(*y);
    } else if (*tag == "mouse_button") {
        auto button = read_field(value, "button", read_u32);
        if (!button) return rt::err(std::move(button).error());
        auto pressed = read_field(value, "pressed", read_bool);
        if (!pressed) return rt::err(std::move(pressed).error());
        auto x = read_field(value, "x", read_f32);
        if (!x) return rt::err(std::move(x).error());
        auto y = read_field(value, "y", read_f32);
        if (!y) return rt::err(std::move(y).error());
        auto* b = event.mutable_mouse_button();
        // The mapping gives at most 5, so the cast to a signed number cannot change the value,
        // even for a button such as 4294967295.
        b->set_button(static_cast<std::int32_t>(protocol_button(*button)));
        b->set_pressed(*pressed);
        b->set_x(*x);
        b->set_y(*y);
    } else if (*tag == "wheel") {
        auto dx = read_field(value, "dx", read_f32);
        if (!dx) return rt::err(std::move(dx).error());
        auto dy = read_field(value, "dy", read_f32);
        if (!dy) return rt::err(std::move(dy).error());
        auto* w = event.mutable_wheel();
        w->set_delta_x(*dx);
        w->set_delta_y(*dy);
    } else {
        // The HID usage is passed on unchanged; unlike the mouse button it has no mapping table.
        auto hid = read_field(value, "hid", read_u32);
        if (!hid) return rt::err(std::move(hid).error());
        auto pressed = read_field(value, "pressed", read_bool);
        if (!pressed) return rt::err(std::move(pressed).error());
        auto* k = event.mutable_key();
        k->set_hid_usage(*hid);
        k->set_pressed(*pressed);
    }
    return event;
}

}  // namespace kestavon::desktop

#pragma once
// One remote input action as the backend takes it. The session translates the
// control protocol's InputEvent into this; values are not checked here (the
// injector refuses what is out of range).

#include <cstdint>
#include <variant>

namespace kestavon::remote {

// Positions are fractions 0..1 of the picture the controller sees.
struct MouseMove {
    float x = 0.0f;
    float y = 0.0f;
};

// Buttons: 1 left, 2 right, 3 middle, 4 back, 5 forward.
struct MouseButton {
    std::uint32_t button = 0;
    bool pressed = false;
    float x = 0.0f;
    float y = 0.0f;
};

// Whole wheel notches: positive delta_y scrolls down (the wheel turned towards
// the user), positive delta_x to the right.
struct Wheel {
    float delta_x = 0.0f;
    float delta_y = 0.0f;
};

// A USB HID usage of the keyboard page (0x07).
struct Key {
    std::uint32_t hid_usage = 0;
    bool pressed = false;
};

struct KeyCombo {
    std::int32_t combo = 0;
};

// std::monostate: an event without content.
using InputEvent = std::variant<std::monostate, MouseMove, MouseButton, Wheel, Key, KeyCombo>;

}  // namespace kestavon::remote

#pragma once
// What one remote input event becomes, decided without touching the platform:
// the checks and their refusals, the pointer's target pixel, wheel notches and
// keys. The XTest injector (and the test fake) carry the plan out; HeldInputs
// remembers what is down so that ending an injector releases it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "remote/input_error.h"
#include "remote/input_event.h"
#include "remote/monitor.h"
#include "runtime/result.h"

namespace kestavon::remote {

// Refusal texts (shown after "Eingabe ungültig: ").
inline constexpr const char* INVALID_EMPTY = "leeres Ereignis";
inline constexpr const char* INVALID_COORDINATES = "Koordinaten außerhalb 0..1";
inline constexpr const char* INVALID_BUTTON = "unbekannte Maustaste";
inline constexpr const char* INVALID_WHEEL = "Scrollwert nicht endlich";
inline constexpr const char* INVALID_HID_RANGE = "HID-Code außerhalb Seite 0x07";
inline constexpr const char* INVALID_UNMAPPED_KEY = "Taste nicht abbildbar";
inline constexpr const char* INVALID_COMBO = "unbekannte Tastenkombination";
inline constexpr const char* INVALID_REFUSED = "Eingabe konnte nicht ausgeführt werden";

// One wheel event turns at most this many notches per axis; a peer cannot keep
// the injector busy with one huge value.
inline constexpr std::int32_t MAX_WHEEL_NOTCHES = 100;

enum class PointerButton : std::uint8_t { Left, Right, Middle, Back, Forward };
enum class WheelAxis : std::uint8_t { Vertical, Horizontal };

// Absolute move to a pixel of the virtual screen.
struct PointerMoveTo {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PointerMoveTo&, const PointerMoveTo&) = default;
};
struct ButtonChange {
    PointerButton button = PointerButton::Left;
    bool pressed = false;
    friend bool operator==(const ButtonChange&, const ButtonChange&) = default;
};
// Vertical: positive notches scroll down. Horizontal: positive to the right.
struct WheelTurn {
    WheelAxis axis = WheelAxis::Vertical;
    std::int32_t notches = 0;
    friend bool operator==(const WheelTurn&, const WheelTurn&) = default;
};
struct KeyChange {
    std::uint16_t evdev_code = 0;
    bool pressed = false;
    friend bool operator==(const KeyChange&, const KeyChange&) = default;
};
using SyntheticInput = std::variant<PointerMoveTo, ButtonChange, WheelTurn, KeyChange>;

// At most two steps: a move then a button, or a vertical then a horizontal turn.
struct InputPlan {
    std::array<SyntheticInput, 2> steps{};
    std::size_t count = 0;

    void add(SyntheticInput s) { steps[count++] = s; }
    const SyntheticInput* begin() const { return steps.data(); }
    const SyntheticInput* end() const { return steps.data() + count; }
};

// The pixel for a position (x, y in 0..1) on the picture at `placement`:
// left + round(x × width), halves away from zero, kept on the picture's last
// column and row.
PointerMoveTo target_pixel(float x, float y, const FramePlacement& placement);

// Checks the event and plans it. Errors: Invalid with one of the texts above,
// NotImplemented for key combination 1.
rt::Result<InputPlan, InputError> plan_input(const InputEvent& event, const FramePlacement& placement);

// Keys and buttons pressed through one injector and not released since.
class HeldInputs {
public:
    void note(const SyntheticInput& step);
    bool empty() const { return keys_.empty() && buttons_.empty(); }
    // The releases that leave nothing held (keys first, then buttons), and forget them.
    std::vector<SyntheticInput> take_releases();

private:
    std::set<std::uint16_t> keys_;
    std::set<PointerButton> buttons_;
};

}  // namespace kestavon::remote

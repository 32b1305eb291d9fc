/*
 * Turns a remote input event into at most two platform-neutral steps, or refuses it. plan_input
 * dispatches on the event's type to a plan overload, which checks the values before adding steps,
 * so a refused event yields no partial plan. Planning keeps no state; HeldInputs separately
 * records the steps passed to note() and later hands back the matching releases.
 */
#include "remote/input_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "remote/hid_keys.h"

namespace kestavon::remote {
namespace {

// False for NaN too.
bool in_unit_range(float v) {
    return v >= 0.0f && v <= 1.0f;
}

// round(fraction × size) as an offset into 0..size-1. x = 1.0 would otherwise
// land one pixel past the picture, on the neighbouring monitor.
std::int64_t offset_into(float fraction, std::uint32_t size) {
    float product = fraction * static_cast<float>(size);
    auto offset = static_cast<std::int64_t>(std::round(product));
    // A size of 0 gives 0 here, keeping the clamp bounds in order. With size 1920, a fraction of
    // 1.0 rounds to 1920 and is cut to 1919.
    std::int64_t last = size > 0 ? std::int64_t{size} - 1 : 0;
    return std::clamp<std::int64_t>(offset, 0, last);
}

// Callers add in 64 bits first, so a picture placed near the int32 limits sticks at the edge
// instead of overflowing.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The delta must be finite, which the wheel overload checks first. Clamping precedes the cast
// because a huge float does not fit an int32: 250.0 becomes 100, and -2.5 becomes -3.
std::int32_t notches_of(float delta) {
    float r = std::round(delta);
    float limit = static_cast<float>(MAX_WHEEL_NOTCHES);
    return static_cast<std::int32_t>(std::clamp(r, -limit, limit));
}

using Planned = rt::Result<InputPlan, InputError>;

Planned invalid(const char* reason) {
    return rt::err(InputError::invalid(reason));
}

Planned plan(const std::monostate&, const FramePlacement&) {
    return invalid(INVALID_EMPTY);
}

Planned plan(const MouseMove& m, const FramePlacement& placement) {
    if (!in_unit_range(m.x) || !in_unit_range(m.y)) return invalid(INVALID_COORDINATES);
    InputPlan p;
    p.add(target_pixel(m.x, m.y, placement));
    return p;
}

Planned plan(const MouseButton& b, const FramePlacement& placement) {
    // The position is checked first: a bad position and a bad button report the position.
    if (!in_unit_range(b.x) || !in_unit_range(b.y)) return invalid(INVALID_COORDINATES);
    static constexpr PointerButton buttons[] = {PointerButton::Left, PointerButton::Right,
                                                PointerButton::Middle, PointerButton::Back,
                                                PointerButton::Forward};
    if (b.button < 1 || b.button > 5) return invalid(INVALID_BUTTON);
    InputPlan p;
    // The move comes before the button change so the press or release lands on the target pixel.
    p.add(target_pixel(b.x, b.y, placement));
    p.add(ButtonChange{buttons[b.button - 1], b.pressed});
    return p;
}

Planned plan(const Wheel& w, const FramePlacement&) {
    if (!std::isfinite(w.delta_x) || !std::isfinite(w.delta_y)) return invalid(INVALID_WHEEL);
    InputPlan p;
    // From 0.5 upwards std::round gives at least one notch, so no zero turn is planned. Smaller
    // deltas on both axes yield an empty plan, which is still a success.
    if (std::fabs(w.delta_y) >= 0.5f) p.add(WheelTurn{WheelAxis::Vertical, notches_of(w.delta_y)});
    if (std::fabs(w.delta_x) >= 0.5f) p.add(WheelTurn{WheelAxis::Horizontal, notches_of(w.delta_x)});
    return p;
}

Planned plan(const Key& k, const FramePlacement&) {
    if (k.hid_usage < HID_USAGE_MIN || k.hid_usage > HID_USAGE_MAX) return invalid(INVALID_HID_RANGE);
    std::uint16_t code = evdev_code_for_hid(k.hid_usage);
    // A usage can be in range and still have no key, such as 50.
    if (code == 0) return invalid(INVALID_UNMAPPED_KEY);
    InputPlan p;
    p.add(KeyChange{code, k.pressed});
    return p;
}

Planned plan(const KeyCombo& c, const FramePlacement&) {
    if (c.combo == 1) return rt::err(InputError::not_implemented());
    return invalid(INVALID_COMBO);
}

}  // namespace

PointerMoveTo target_pixel(float x, float y, const FramePlacement& p) {
    return {saturate(std::int64_t{p.left} + offset_into(x, p.width)),
            saturate(std::int64_t{p.top} + offset_into(y, p.height))};
}

rt::Result<InputPlan, InputError> plan_input(const InputEvent& event, const FramePlacement& placement) {
    // Each alternative of InputEvent needs its own plan overload, or this call does not compile.
    return std::visit([&](const auto& e) { return plan(e, placement); }, event);
}

// Sets make repeated presses count once, and releasing something not held changes nothing. Moves
// and wheel turns are ignored, as they leave nothing down.
void HeldInputs::note(const SyntheticInput& step) {
    if (auto* k = std::get_if<KeyChange>(&step)) {
        if (k->pressed)
            keys_.insert(k->evdev_code);
        else
            keys_.erase(k->evdev_code);
    } else if (auto* b = std::get_if<ButtonChange>(&step)) {
        if (b->pressed)
            buttons_.insert(b->button);
        else
            buttons_.erase(b->button);
    }
}

// Clears the record as it hands over the releases, so a second call returns an empty list; the
// caller must carry them out.
std::vector<SyntheticInput> HeldInputs::take_releases() {
    std::vector<SyntheticInput> out;
    for (std::uint16_t code : keys_) out.push_back(KeyChange{code, false});
    for (PointerButton b : buttons_) out.push_back(ButtonChange{b, false});
    keys_.clear();
    buttons_.clear();
    return out;
}

}  // namespace kestavon::remote

/*
 * Checks the path from a remote input event to the steps that are injected. target_pixel turns
 * fractions of a picture into a screen pixel, and plan_input uses such a pixel for mouse events,
 * turning each event into a short ordered list of steps or an error. HeldInputs is then told of
 * the steps and works out which releases are still owed. Most tests walk a table of cases, with a
 * trace that names the failing one.
 */
#include "remote/input_plan.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "remote/hid_keys.h"

namespace kestavon::remote {
namespace {

// NaN compares false with everything, so a range check written as "below 0 or above 1" would let
// it through. The refusal cases below guard against that.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(TargetPixel, MapsIntoThePicture) {
    struct Case {
        float x, y;
        FramePlacement placement;
        std::int32_t want_x, want_y;
    };
    // The pixel is the corner plus the rounded fraction of the size, held to the last pixel. For
    // 0.5 on a width of 1920 at left 1920 that is 1920 + 960 = 2880; for 0.25 on 1280 at left
    // -1280 it is -1280 + 320 = -960. In the last case the sum would exceed the 32-bit range, and
    // x stays at the maximum while y is still 9.
    const Case cases[] = {
        {0.0f, 0.0f, {0, 0, 1920, 1080}, 0, 0},
        {0.5f, 0.5f, {1920, 0, 1920, 1080}, 2880, 540},
        // The far edges stay on the picture's last pixel, not the neighbour's first.
        {1.0f, 1.0f, {0, 0, 1920, 1080}, 1919, 1079},
        {1.0f, 1.0f, {1920, 0, 1280, 1024}, 3199, 1023},
        // Halves round away from zero: 0.5 × 3 = 1.5 → 2.
        {0.5f, 0.5f, {0, 0, 3, 5}, 2, 3},
        {0.25f, 0.0f, {-1280, -200, 1280, 1024}, -960, -200},
        // An empty placement (no monitor) keeps the pointer on its corner.
        {1.0f, 1.0f, {0, 0, 0, 0}, 0, 0},
        {1.0f,
         1.0f,
         {std::numeric_limits<std::int32_t>::max(), 0, 10, 10},
         std::numeric_limits<std::int32_t>::max(),
         9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.x << "," << c.y << " on " << c.placement.left << "," << c.placement.top << " "
                     << c.placement.width << "x" << c.placement.height);
        EXPECT_EQ(target_pixel(c.x, c.y, c.placement), (PointerMoveTo{c.want_x, c.want_y}));
    }
}

TEST(PlanInput, Refusals) {
    struct Case {
        const char* name;
        InputEvent event;
        InputError want;
    };
    // The expected texts also fix which check speaks first: button 9 with x = 2 is refused for its
    // coordinates, not for its number. Usages 0 and 232 lie outside the accepted range, while 50
    // lies inside it but has no key, so the errors differ. Combination 1 is known but not
    // implemented; 0 and 2 are unknown.
    const Case cases[] = {
        {"empty", std::monostate{}, InputError::invalid("leeres Ereignis")},
        {"move x > 1", MouseMove{1.0001f, 0.5f}, InputError::invalid("Koordinaten außerhalb 0..1")},
        {"move y < 0", MouseMove{0.5f, -0.0001f}, InputError::invalid("Koordinaten außerhalb 0..1")},
        {"move NaN", MouseMove{NaN, 0.5f}, InputError::invalid("Koordinaten außerhalb 0..1")},
        {"button coordinates before button", MouseButton{9, true, 2.0f, 0.5f},
         InputError::invalid("Koordinaten außerhalb 0..1")},
        {"button 0", MouseButton{0, true, 0.5f, 0.5f}, InputError::invalid("unbekannte Maustaste")},
        {"button 6", MouseButton{6, true, 0.5f, 0.5f}, InputError::invalid("unbekannte Maustaste")},
        {"wheel infinite", Wheel{0.0f, Inf}, InputError::invalid("Scrollwert nicht endlich")},
        {"wheel NaN", Wheel{NaN, 0.0f}, InputError::invalid("Scrollwert nicht endlich")},
        {"usage 0", Key{0, true}, InputError::invalid("HID-Code außerhalb Seite 0x07")},
        {"usage 232", Key{232, true}, InputError::invalid("HID-Code außerhalb Seite 0x07")},
        {"usage 50", Key{50, true}, InputError::invalid("Taste nicht abbildbar")},
        {"usage 71", Key{71, false}, InputError::invalid("Taste nicht abbildbar")},
        {"usage 72", Key{72, true}, InputError::invalid("Taste nicht abbildbar")},
        {"keypad 83", Key{83, true}, InputError::invalid("Taste nicht abbildbar")},
        {"keypad 99", Key{99, true}, InputError::invalid("Taste nicht abbildbar")},
        {"usage 101", Key{101, true}, InputError::invalid("Taste nicht abbildbar")},
        {"usage 223", Key{223, true}, InputError::invalid("Taste nicht abbildbar")},
        {"combo 1", KeyCombo{1}, InputError::not_implemented()},
        {"combo 0", KeyCombo{0}, InputError::invalid("unbekannte Tastenkombination")},
        {"combo 2", KeyCombo{2}, InputError::invalid("unbekannte Tastenkombination")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_input(c.event, FramePlacement{0, 0, 100, 100});
        // This has to be an ASSERT, since the next line reads the error, which a successful plan
        // does not have.
        ASSERT_FALSE(plan.ok());
        EXPECT_EQ(plan.error(), c.want);
    }
}

// ASSERT needs a function returning void, so this helper records the failure with EXPECT and
// returns an empty list. A case that expects no steps still fails then, because the failure is
// already recorded.
std::vector<SyntheticInput> steps_of(const InputEvent& e, FramePlacement p = {0, 0, 100, 100}) {
    auto plan = plan_input(e, p);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    if (!plan.ok()) return {};
    return {plan->begin(), plan->end()};
}

// The move comes first so that the button acts at the event's own position and not wherever the
// pointer was. A release carries its position in the same way.
TEST(PlanInput, ButtonsMoveFirstThenPressOrRelease) {
    const PointerButton want[] = {PointerButton::Left, PointerButton::Right, PointerButton::Middle,
                                  PointerButton::Back, PointerButton::Forward};
    for (std::uint32_t b = 1; b <= 5; ++b) {
        for (bool pressed : {true, false}) {
            SCOPED_TRACE(testing::Message() << "button " << b << (pressed ? " down" : " up"));
            // x is 10 + 0.25 × 100 = 35. y would be 20 + 100 = 120, but is held to the picture's
            // last row, 119.
            auto steps = steps_of(MouseButton{b, pressed, 0.25f, 1.0f}, {10, 20, 100, 100});
            ASSERT_EQ(steps.size(), 2u);
            EXPECT_EQ(steps[0], SyntheticInput(PointerMoveTo{35, 119}));
            // Button numbers start at 1, the array at 0.
            EXPECT_EQ(steps[1], SyntheticInput(ButtonChange{want[b - 1], pressed}));
        }
    }
}

TEST(PlanInput, WheelNotches) {
    using V = std::vector<SyntheticInput>;
    struct Case {
        Wheel wheel;
        V want;
    };
    // Each axis is rounded on its own, halves away from zero: 0.4 gives no notch, -0.6 gives -1,
    // 2.5 gives 3. The vertical turn comes before the horizontal one, and an axis at zero adds no
    // step. A plan without steps is still a success, not an error.
    const Case cases[] = {
        {{0.4f, -0.6f}, V{WheelTurn{WheelAxis::Vertical, -1}}},  // up, nothing sideways
        {{0.5f, 0.0f}, V{WheelTurn{WheelAxis::Horizontal, 1}}},  // one to the right
        {{0.0f, 0.0f}, V{}},
        {{-0.49f, 0.49f}, V{}},
        {{-1.0f, 2.5f}, V{WheelTurn{WheelAxis::Vertical, 3}, WheelTurn{WheelAxis::Horizontal, -1}}},
        // One event cannot turn the wheel without end.
        {{1e9f, -1e9f},
         V{WheelTurn{WheelAxis::Vertical, -MAX_WHEEL_NOTCHES},
           WheelTurn{WheelAxis::Horizontal, MAX_WHEEL_NOTCHES}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wheel.delta_x << "," << c.wheel.delta_y);
        EXPECT_EQ(steps_of(c.wheel), c.want);
    }
}

TEST(PlanInput, KeysByPhysicalPosition) {
    struct Case {
        std::uint32_t usage;
        std::uint16_t evdev;
    };
    // Letters follow the keyboard's rows, not the alphabet.
    const Case cases[] = {{4, 30},   {5, 48},   {20, 16},  {29, 44},  {30, 2},    {38, 10},   {39, 11},
                          {40, 28},  {41, 1},   {42, 14},  {43, 15},  {44, 57},   {45, 12},   {49, 43},
                          {53, 41},  {56, 53},  {57, 58},  {58, 59},  {67, 68},   {68, 87},   {69, 88},
                          {70, 99},  {73, 110}, {76, 111}, {79, 106}, {82, 103},  {100, 86},  {224, 29},
                          {228, 97}, {225, 42}, {229, 54}, {226, 56}, {230, 100}, {227, 125}, {231, 126}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "usage " << c.usage);
        // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
        // comma inside the braces. Press and release must give the same key code, or a release
        // would leave the pressed key down.
        EXPECT_EQ(steps_of(Key{c.usage, true}), std::vector<SyntheticInput>{(KeyChange{c.evdev, true})});
        EXPECT_EQ(steps_of(Key{c.usage, false}), std::vector<SyntheticInput>{(KeyChange{c.evdev, false})});
    }
}

TEST(PlanInput, ExactlyTheTableUsagesHaveKeys) {
    // Written out apart from the key table, so a key added or dropped there by mistake shows up
    // here. The gaps between 4 and 231 are 50, 71 to 72, 83 to 99 and 101 to 223.
    auto has_key = [](std::uint32_t u) {
        return (u >= 4 && u <= 49) || (u >= 51 && u <= 70) || (u >= 73 && u <= 82) || u == 100 ||
               (u >= 224 && u <= 231);
    };
    for (std::uint32_t usage = HID_USAGE_MIN; usage <= HID_USAGE_MAX; ++usage) {
        // Keys do not depend on a position, so an empty placement is enough.
        auto plan = plan_input(Key{usage, true}, {});
        if (has_key(usage)) {
            EXPECT_TRUE(plan.ok()) << "usage " << usage;
        } else {
            ASSERT_FALSE(plan.ok()) << "usage " << usage;
            EXPECT_EQ(plan.error(), InputError::invalid("Taste nicht abbildbar")) << "usage " << usage;
        }
    }
}

// Presses add to the held set and releases take away from it; moves and wheel turns leave nothing
// to release. Key 29 and the right button are let go before the end, so just key 30 and the left
// button remain.
TEST(HeldInputs, ReleasesWhatIsStillDown) {
    HeldInputs held;
    held.note(KeyChange{30, true});
    held.note(KeyChange{30, true});  // a repeat is still one key
    held.note(KeyChange{29, true});
    held.note(ButtonChange{PointerButton::Left, true});
    held.note(ButtonChange{PointerButton::Right, true});
    held.note(KeyChange{29, false});
    held.note(ButtonChange{PointerButton::Right, false});
    held.note(PointerMoveTo{5, 5});
    held.note(WheelTurn{WheelAxis::Vertical, 1});

    std::vector<SyntheticInput> want = {KeyChange{30, false}, ButtonChange{PointerButton::Left, false}};
    // Key 30 was noted as pressed twice but is released once.
    EXPECT_EQ(held.take_releases(), want);
    EXPECT_TRUE(held.empty());
    // Taking the releases clears the set, so a second call cannot send them again.
    EXPECT_TRUE(held.take_releases().empty());
}

}  // namespace
}  // namespace kestavon::remote

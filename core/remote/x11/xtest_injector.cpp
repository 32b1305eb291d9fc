/*
 * Carries out remote input events on an X server as XTEST fake events. plan_input splits an event
 * into steps, send passes each step to the fake overload for its type, and inject notes it in
 * held_ once it went through. The destructor sends the releases held_ still owes, so it needs the
 * connection alive. Planning, sending and noting must stay in that order.
 */
#include "remote/x11/xtest_injector.h"

#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestavon::remote::x11 {
namespace {

// Evdev code 30, for example, is sent as X keycode 38.
constexpr unsigned EVDEV_TO_X_KEYCODE = 8;

// X's wheel buttons: 4 up, 5 down, 6 left, 7 right.
unsigned wheel_button(WheelAxis axis, bool positive) {
    // Positive notches turn down on the vertical axis and right on the other.
    if (axis == WheelAxis::Vertical) return positive ? 5 : 4;
    return positive ? 7 : 6;
}

}  // namespace

unsigned x_button(PointerButton b) {
    switch (b) {
        case PointerButton::Left: return 1;
        case PointerButton::Middle: return 2;
        case PointerButton::Right: return 3;
        // Back and forward continue at 8 because 4 to 7 are the wheel.
        case PointerButton::Back: return 8;
        case PointerButton::Forward: return 9;
    }
    // A value that matches no case counts as the left button.
    return 1;
}

namespace {

// One fake event (or a few, for wheel notches); false when XTEST refused.
bool fake(Display* d, const PointerMoveTo& m) {
    return XTestFakeMotionEvent(d, DefaultScreen(d), m.x, m.y, CurrentTime) != 0;
}

bool fake(Display* d, const ButtonChange& b) {
    return XTestFakeButtonEvent(d, x_button(b.button), b.pressed ? True : False, CurrentTime) != 0;
}

bool fake(Display* d, const WheelTurn& w) {
    // X has no wheel amount, so each notch is a press and release of its own: -3 vertical notches
    // click button 4 three times. With 0 notches the loop does not run and the call succeeds.
    const unsigned button = wheel_button(w.axis, w.notches > 0);
    for (int i = 0; i < std::abs(w.notches); ++i)
        if (!XTestFakeButtonEvent(d, button, True, CurrentTime) ||
            !XTestFakeButtonEvent(d, button, False, CurrentTime))
            return false;
    return true;
}

bool fake(Display* d, const KeyChange& k) {
    return XTestFakeKeyEvent(d, k.evdev_code + EVDEV_TO_X_KEYCODE, k.pressed ? True : False, CurrentTime) !=
           0;
}

}  // namespace

rt::Result<std::unique_ptr<XTestInjector>, InputError> XTestInjector::open(const std::string& display_name) {
    auto connection = Connection::open(display_name);
    if (!connection) return rt::err(InputError::unavailable(std::move(connection).error()));
    Display* d = connection.value()->display();
    ErrorTrap trap(d);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        return rt::err(InputError::unavailable("XTEST-Erweiterung fehlt"));
    // Our own fake input must not be held back by another client's server grab.
    XTestGrabControl(d, True);
    return std::unique_ptr<XTestInjector>(new XTestInjector(std::move(connection).value()));
}

XTestInjector::~XTestInjector() {
    if (connection_->lost()) return;
    Display* d = connection_->display();
    ErrorTrap trap(d);
    // The result of each send is ignored, so one refused release does not keep the others from
    // being tried.
    for (const SyntheticInput& release : held_.take_releases()) send(release);
    trap.sync();
}

bool XTestInjector::send(const SyntheticInput& step) {
    Display* d = connection_->display();
    // The overload is chosen by the type the variant holds, so a new kind of step needs its own
    // fake function.
    return std::visit([d](const auto& s) { return fake(d, s); }, step);
}

rt::Result<void, InputError> XTestInjector::inject(const InputEvent& event, const FramePlacement& placement) {
    // Planning comes before any request, so an event that cannot be planned leaves the server
    // untouched.
    auto plan = plan_input(event, placement);
    if (!plan) return rt::err(std::move(plan).error());
    if (connection_->lost()) return rt::err(InputError::invalid(INVALID_REFUSED));
    Display* d = connection_->display();
    ErrorTrap trap(d);
    for (const SyntheticInput& step : *plan) {
        // Each step is confirmed by the server before the next; a refused move
        // stops the button that would follow it.
        if (!send(step) || !trap.sync() || connection_->lost())
            return rt::err(InputError::invalid(INVALID_REFUSED));
        // Reached only after the step was confirmed. If a later step fails, the earlier ones stay
        // in effect and on record, so the destructor can still release what they hold.
        held_.note(step);
    }
    return rt::ok<InputError>();
}

}  // namespace kestavon::remote::x11

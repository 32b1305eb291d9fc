#pragma once
// Remote input through the XTEST extension: absolute pointer moves on the root
// window, buttons, wheel notches as buttons 4 to 7, keys by X keycode (the
// evdev code plus 8). Everything still held is released when it ends.

#include <memory>
#include <string>

#include "remote/input_injector.h"
#include "remote/input_plan.h"
#include "remote/x11/x11_connection.h"

namespace kestavon::remote::x11 {

class XTestInjector final : public InputInjector {
public:
    // Errors: Unavailable when the server cannot be reached or lacks XTEST.
    static rt::Result<std::unique_ptr<XTestInjector>, InputError> open(const std::string& display_name);
    ~XTestInjector() override;

    // A refusal by the server is Invalid "Eingabe konnte nicht ausgeführt werden".
    rt::Result<void, InputError> inject(const InputEvent& event, const FramePlacement& placement) override;

private:
    explicit XTestInjector(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
    bool send(const SyntheticInput& step);

    std::unique_ptr<Connection> connection_;
    HeldInputs held_;
};

// The X button for a pointer button: left 1, middle 2, right 3, back 8, forward 9.
unsigned x_button(PointerButton b);

}  // namespace kestavon::remote::x11

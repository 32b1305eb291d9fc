#pragma once
// Remote mouse and keyboard events as local input. Owned by the controlled
// session; used by one task at a time. Releasing the injector releases every
// key and mouse button it still holds down.

#include "remote/input_error.h"
#include "remote/input_event.h"
#include "remote/monitor.h"
#include "runtime/result.h"

namespace kestavon::remote {

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Applies one event; positions are mapped into `placement` (the latest
    // picture's place on the virtual screen). Errors leave no state behind: the
    // next event is handled normally.
    virtual rt::Result<void, InputError> inject(const InputEvent& event, const FramePlacement& placement) = 0;
};

}  // namespace kestavon::remote

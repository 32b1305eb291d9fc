#pragma once
// The blocking half of a capturer: grabs one rectangle of the screen. The
// polling capturer runs it as one job at a time on the blocking pool and keeps
// the policy (hold-back, pacing, pointer mapping) to itself.

#include <cstdint>
#include <string>

#include "runtime/result.h"
#include "runtime/shared_bytes.h"

namespace kestavon::remote {

struct ScreenRect {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

struct GrabRequest {
    ScreenRect rect;
    // The picture last delivered for this rectangle, with the generation the
    // source gave it; absent before the first delivery and after a monitor change.
    bool has_reference = false;
    rt::SharedBytes reference;
    std::uint64_t reference_generation = 0;
    // Look at the screen even when the source believes nothing changed.
    bool force = false;
};

// The pointer in virtual-screen pixels, as the source saw it after the grab.
struct PointerSample {
    bool on_screen = false;  // false: on another X screen, or the query failed
    bool shown = true;       // false: the current cursor image is fully transparent
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct Grab {
    // True: the screen still equals the reference, and `bytes` is empty.
    bool identical = false;
    rt::SharedBytes bytes;         // width × height × 4, BGRA, packed rows
    std::uint64_t generation = 0;  // names these bytes in a later request's reference
    PointerSample pointer;
    // The source took in a sign of drawing after it looked (one its change
    // hint will not show again): the next look should not wait long.
    bool drawn_since = false;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Blocking. Never called by two threads at once. An error is a text for
    // "Aufnahme fehlgeschlagen: {}".
    virtual rt::Result<Grab, std::string> grab(const GrabRequest& request) = 0;

    // A descriptor that turns readable when something may have been drawn
    // since the last grab, so that a capturer waiting on a still screen can
    // look again at once instead of at its next attempt; -1 when the source
    // has none. The same for the source's life. The source reads it itself
    // (during a grab): a waiter only waits for it to turn readable, and a
    // hint may be false (the next grab still compares).
    virtual int change_hint() const { return -1; }
};

}  // namespace kestavon::remote

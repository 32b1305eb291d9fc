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
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // Blocking. Never called by two threads at once. An error is a text for
    // "Aufnahme fehlgeschlagen: {}".
    virtual rt::Result<Grab, std::string> grab(const GrabRequest& request) = 0;
};

}  // namespace kestavon::remote

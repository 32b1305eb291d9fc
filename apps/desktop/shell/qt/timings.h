#pragma once
// Time limits of the Qt shell; tests shrink them.

#include <chrono>

namespace kestavon::desktop::qt {

struct Timings {
    // A frame-channel connection must have sent its whole upgrade request by
    // then, or its waiting place goes to others. The page sends it at once;
    // only a stranger holding places idle needs longer.
    std::chrono::milliseconds frame_handshake{2'000};
    // The end waits that long for the web engine to write the pending
    // localStorage once the profile is gone (a few milliseconds when idle).
    std::chrono::milliseconds web_storage_close{5'000};
};

}  // namespace kestavon::desktop::qt

#pragma once
// Time limits of the Qt shell; tests shrink them.

#include <chrono>

namespace kestavon::desktop::qt {

struct Timings {
    // A frame-channel connection must have sent its whole upgrade request by then.
    std::chrono::milliseconds frame_handshake{5'000};
};

}  // namespace kestavon::desktop::qt

#pragma once
// Time limits of the Qt shell; tests shrink them.

#include <chrono>

#include "shell/qt/page_reloads.h"

namespace kestavon::desktop::qt {

struct Timings {
    // A frame-channel connection must have sent its whole upgrade request by
    // then, or its waiting place goes to others. The page sends it at once;
    // only a stranger holding places idle needs longer.
    std::chrono::milliseconds frame_handshake{2'000};
    // The end waits that long for the web engine to write the pending
    // localStorage once the profile is gone (a few milliseconds when idle).
    std::chrono::milliseconds web_storage_close{5'000};

    // A second start on a data directory that is in use waits that long for
    // the running program to take its request to show the main window.
    std::chrono::milliseconds instance_answer{3'000};
    // The installed copy, started by the installation while the copy that
    // installed it still runs on the same data directory, waits that long
    // for the other to end (it ends shortly after, once its web storage is
    // written), trying again every instance_handover_poll.
    std::chrono::milliseconds instance_handover{20'000};
    std::chrono::milliseconds instance_handover_poll{50};

    // Loading the main window's page again after its render process ended.
    PageReloadTimings page_reloads;
};

}  // namespace kestavon::desktop::qt

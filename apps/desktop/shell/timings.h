#pragma once
// Every time limit of the desktop shell and its commands. The program's start
// passes the defaults (the real values); tests shrink them.

#include <chrono>
#include <memory>

#include "account/timings.h"
#include "runtime/clock.h"

namespace kestavon::desktop {

using Millis = std::chrono::milliseconds;

// The frames a session window gets (frame_forwarding.h).
struct ForwardingTimings {
    // While deltas are held back, the least time between two keyframe
    // requests (one answered by a keyframe that got lost as well is asked
    // again).
    Millis keyframe_request{500};
    std::shared_ptr<const rt::Clock> clock = rt::steady_clock();
};

struct Timings {
    // After a successful installation the running copy ends this long after
    // it started the installed one.
    Millis exit_after_install{800};

    // Blocking work on the runtime's blocking pool is waited for at most this
    // long; the command then answers with an error while the work finishes on
    // its thread (it cannot be interrupted).
    Millis install_work{120'000};     // copying the program and the carried-over data
    Millis file_work{10'000};         // settings.json, the autostart and launcher files
    Millis key_store_work{10'000};    // one key-store write

    ForwardingTimings frame_forwarding;

    // The account service's calls.
    account::Timings account;
};

}  // namespace kestavon::desktop

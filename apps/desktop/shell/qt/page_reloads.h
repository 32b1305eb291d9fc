#pragma once
// When to load a page again whose render process ended (killed by the
// out-of-memory killer, crashed). The first end loads it again at once. Ends
// that follow a load closer than `quiet` wait longer each time, from
// `first_wait` doubling up to `longest_wait`: a page whose render process
// dies at every load must not keep the machine busy starting new ones. A
// page that lived `quiet` or longer after its load starts afresh. Pure: the time is passed in.

#include <chrono>
#include <optional>

namespace kestavon::desktop::qt {

struct PageReloadTimings {
    std::chrono::milliseconds quiet{30'000};
    std::chrono::milliseconds first_wait{1'000};
    std::chrono::milliseconds longest_wait{30'000};
};

class PageReloads {
public:
    using Clock = std::chrono::steady_clock;

    explicit PageReloads(PageReloadTimings timings) : timings_(timings) {}

    // The render process ended at `now`: how long to wait before loading the
    // page again.
    std::chrono::milliseconds on_end(Clock::time_point now);

private:
    PageReloadTimings timings_;
    std::optional<Clock::time_point> last_load_;
    std::chrono::milliseconds wait_{0};
};

}  // namespace kestavon::desktop::qt

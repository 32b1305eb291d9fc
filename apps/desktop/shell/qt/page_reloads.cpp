#include "shell/qt/page_reloads.h"

#include <algorithm>

namespace kestavon::desktop::qt {

std::chrono::milliseconds PageReloads::on_end(Clock::time_point now) {
    // How long the page lived counts from its last load, not from the end
    // before: the wait itself is no life.
    const bool in_a_row = last_load_ && now - *last_load_ < timings_.quiet;
    if (!in_a_row) {
        wait_ = std::chrono::milliseconds(0);
    } else if (wait_.count() == 0) {
        wait_ = std::min(timings_.first_wait, timings_.longest_wait);
    } else {
        wait_ = std::min(wait_ * 2, timings_.longest_wait);
    }
    last_load_ = now + wait_;
    return wait_;
}

}  // namespace kestavon::desktop::qt

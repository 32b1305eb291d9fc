#include "session/session_stop.h"

namespace kestavon::session {

asio::awaitable<void> SessionStop::wait() const {
    auto state = state_;  // the signal outlives every copy of the handle while waited on
    auto seen = state->requested.subscribe();
    while (!seen.get()) {
        // The sender lives in the shared state, so the watch cannot close here.
        if (!(co_await seen.changed()).ok()) co_return;
    }
}

}  // namespace kestavon::session

#pragma once
// Where one session stands, kept beside its registry entry from the events
// the session emits: the registry is read by the pages (the session list, a
// session window that opens after its session has already ended), the events
// can be missed by a page that was not listening yet. The session's event
// forwarder reports each event before it publishes it, so a page that reads
// the registry on that event finds the new state there.

#include <mutex>
#include <optional>

#include "service/session_summary.h"
#include "session/session_event.h"

namespace kestavon::core {

class SessionProgress {
public:
    explicit SessionProgress(SessionPhase start) : phase_(start) {}

    // Active once the session reports its active state; Ended, with the
    // reason, once it reports its end (and then for good). The closed event
    // is the end's last word: its detail stands even after a closed state.
    void observe(const session::SessionEvent& event) {
        std::lock_guard lock(mutex_);
        if (closed_event_seen_) return;
        if (const auto* closed = std::get_if<session::event::Closed>(&event)) {
            closed_event_seen_ = true;
            phase_ = SessionPhase::Ended;
            end_ = SessionEnd{closed->reason, closed->detail};
            return;
        }
        const auto* state = std::get_if<session::event::State>(&event);
        if (!state || phase_ == SessionPhase::Ended) return;
        if (std::holds_alternative<session::state::Active>(state->state)) {
            phase_ = SessionPhase::Active;
        } else if (const auto* ended = std::get_if<session::state::Closed>(&state->state)) {
            phase_ = SessionPhase::Ended;
            end_ = SessionEnd{ended->reason, ""};
        }
    }

    // Writes the phase (and end) into a copy of the entry's summary.
    void apply(SessionSummary& summary) const {
        std::lock_guard lock(mutex_);
        summary.phase = phase_;
        summary.end = end_;
    }

private:
    mutable std::mutex mutex_;
    SessionPhase phase_;
    std::optional<SessionEnd> end_;
    bool closed_event_seen_ = false;
};

}  // namespace kestavon::core

#pragma once
// How the device stands with the rendezvous server, as the rendezvous loop
// last found it: still trying for the first time, announced, not reachable
// (the last registration or announcement failed) or lost (an announcement
// that was online ended; the loop is announcing again). What the status
// shows, so that a server that is down is never shown as one the device is
// registered at. No I/O: the loop reports each outcome, readers copy.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestavon::core {

enum class RendezvousPhase {
    Connecting,   // no cycle has ended yet
    Online,       // the server accepted the announcement
    Unreachable,  // the last registration or announcement failed
    Lost,         // the announcement was online and has ended
};

// "connecting", "online", "unreachable", "lost".
std::string_view json_name(RendezvousPhase phase);

struct RendezvousStanding {
    RendezvousPhase phase = RendezvousPhase::Connecting;
    // Why it is not online: the failure's text; none while connecting or online.
    std::optional<std::string> detail;
    friend bool operator==(const RendezvousStanding&, const RendezvousStanding&) = default;
};

// The loop's reports, under a plain mutex held for one assignment.
class RendezvousStandingRecord {
public:
    // Each returns the phase it replaced, so that the loop can log a change
    // once instead of at every retry.
    RendezvousPhase online() { return set({RendezvousPhase::Online, std::nullopt}); }
    RendezvousPhase failed(std::string detail) {
        return set({RendezvousPhase::Unreachable, std::move(detail)});
    }
    RendezvousPhase lost(std::string detail) { return set({RendezvousPhase::Lost, std::move(detail)}); }

    RendezvousStanding current() const {
        std::lock_guard lock(mutex_);
        return standing_;
    }

private:
    RendezvousPhase set(RendezvousStanding next) {
        std::lock_guard lock(mutex_);
        const auto before = standing_.phase;
        standing_ = std::move(next);
        return before;
    }

    mutable std::mutex mutex_;
    RendezvousStanding standing_;
};

inline std::string_view json_name(RendezvousPhase phase) {
    switch (phase) {
        case RendezvousPhase::Connecting: return "connecting";
        case RendezvousPhase::Online: return "online";
        case RendezvousPhase::Unreachable: return "unreachable";
        case RendezvousPhase::Lost: return "lost";
    }
    return "connecting";
}

}  // namespace kestavon::core

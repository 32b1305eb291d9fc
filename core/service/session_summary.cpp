/*
 * Turns a session summary into the JSON object handed to readers, with roles and phases as fixed
 * lower-case words. Every key is present in every object; a missing peer id, path or end appears
 * as null.
 */
#include "service/session_summary.h"

namespace kestavon::core {

std::string_view json_name(SessionRole role) {
    switch (role) {
        case SessionRole::Controller: return "controller";
        case SessionRole::Controlled: return "controlled";
    }
    // Reached only by a value outside the enumerators; the switch itself has no default.
    return "controller";
}

std::string_view json_name(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Opening: return "opening";
        case SessionPhase::Active: return "active";
        case SessionPhase::Ended: return "ended";
    }
    return "active";
}

nlohmann::ordered_json to_json(const SessionSummary& s) {
    // The ordered type keeps the keys in the order of the assignments below.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["role"] = json_name(s.role);
    j["peer_name"] = s.peer_name;
    // Both branches are wrapped because the conditional operator needs a common type for number
    // and null.
    j["peer_id"] = s.peer_id ? nlohmann::ordered_json(*s.peer_id) : nlohmann::ordered_json(nullptr);
    j["peer_confirmed"] = s.peer_confirmed;
    j["path"] = s.path ? nlohmann::ordered_json(session::json_name(*s.path)) : nlohmann::ordered_json(nullptr);
    j["started_at_ms"] = s.started_at_ms;
    j["state"] = json_name(s.phase);
    if (s.end) {
        nlohmann::ordered_json end = nlohmann::ordered_json::object();
        end["reason"] = session::json_name(s.end->reason);
        end["detail"] = s.end->detail;
        j["end"] = std::move(end);
    } else {
        j["end"] = nullptr;
    }
    return j;
}

}  // namespace kestavon::core

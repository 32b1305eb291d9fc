#include "service/session_summary.h"

namespace kestavon::core {

std::string_view json_name(SessionRole role) {
    switch (role) {
        case SessionRole::Controller: return "controller";
        case SessionRole::Controlled: return "controlled";
    }
    return "controller";
}

nlohmann::ordered_json to_json(const SessionSummary& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["role"] = json_name(s.role);
    j["peer_name"] = s.peer_name;
    j["peer_id"] = s.peer_id ? nlohmann::ordered_json(*s.peer_id) : nlohmann::ordered_json(nullptr);
    j["peer_confirmed"] = s.peer_confirmed;
    j["path"] = s.path ? nlohmann::ordered_json(session::json_name(*s.path)) : nlohmann::ordered_json(nullptr);
    j["started_at_ms"] = s.started_at_ms;
    return j;
}

}  // namespace kestavon::core

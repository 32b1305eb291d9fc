#pragma once
// The registry's public view of one session, and the side this device plays
// in it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/connection_path.h"
#include "session/end_reason.h"

namespace kestavon::core {

enum class SessionRole : std::uint8_t {
    Controller,  // this device controls the peer
    Controlled,  // the peer controls this device
};

// "controller", "controlled".
std::string_view json_name(SessionRole role);

// Where a registered session stands. An incoming session is registered when
// its connection arrives, so it is Opening while its peer proves the
// password or the owner is asked; a controller session registers once
// granted. A controller entry outlives its session (Ended) until it is
// disconnected.
enum class SessionPhase : std::uint8_t {
    Opening,
    Active,
    Ended,
};

// "opening", "active", "ended".
std::string_view json_name(SessionPhase phase);

// How a session ended, as its closed event said.
struct SessionEnd {
    session::EndReason reason = session::EndReason::Error;
    std::string detail;
    friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

struct SessionSummary {
    std::uint64_t id = 0;
    SessionRole role = SessionRole::Controller;
    std::string peer_name;
    std::optional<std::uint64_t> peer_id;
    // Whether peer_name and peer_id are more than the peer's own claim (a LAN
    // announcement anyone can make): the rendezvous server described the
    // peer, the key on record for peer_id is the connection's, or the name is
    // this device's own ("Gerät " and the fingerprint, without an ID).
    bool peer_confirmed = false;
    // Always set by the code that registers a session.
    std::optional<session::ConnectionPath> path;
    // Wall-clock start in Unix milliseconds.
    std::int64_t started_at_ms = 0;
    SessionPhase phase = SessionPhase::Active;
    // Exactly when phase is Ended.
    std::optional<SessionEnd> end;

    friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// {"id":…,"role":"controlled","peer_name":"…","peer_id":…|null,"peer_confirmed":true,
//  "path":"lan"|null,"started_at_ms":…,"state":"opening"|"active"|"ended",
//  "end":{"reason":"peer_request","detail":"…"}|null}, keys always present and
// in this order.
nlohmann::ordered_json to_json(const SessionSummary& summary);

}  // namespace kestavon::core

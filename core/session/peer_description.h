#pragma once
// Who the controller is, as far as this device passes it on: to the owner in
// an access request, to the log and to events.
//
// A Hello's description is the peer's own claim: any caller can name itself
// anything, and a name can be as long as a control frame allows. Where the
// core vouches for the peer, its description replaces the claim; a name is
// never passed on longer than 64 characters.

#include <cstddef>
#include <optional>
#include <string>

#include "identity/public_key.h"
#include "protocol/messages.h"

namespace kestavon::session {

inline constexpr std::size_t PEER_NAME_MAX_CHARS = 64;

// The first 64 characters of `name`.
std::string shortened_peer_name(const std::string& name);

// The description an access request carries: the Hello's, else an empty one
// (no ID, empty texts, OS 0), with the ID and the name of the vouched
// description when there is one; its name shortened either way.
protocol::DeviceInfo requesting_peer(const protocol::Hello& hello,
                                     const std::optional<protocol::DeviceInfo>& vouched);

// Whether the description above is confirmed for a peer with `key`: the
// core vouched for it, or it names a device ID whose recorded key is `key`.
// A description without an ID confirms nothing.
bool peer_confirmed(const protocol::DeviceInfo& described, bool vouched,
                    const std::optional<identity::PublicKey>& recorded, const identity::PublicKey& key);

// The `peer` field of the log line that announces the session: the name of
// the description above, "?" when there is none (an empty name stays empty).
std::string peer_log_name(const protocol::Hello& hello, const std::optional<protocol::DeviceInfo>& vouched);

}  // namespace kestavon::session

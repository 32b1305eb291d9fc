#pragma once
// The ICE servers a call's peer connection is given: the STUN server of the
// settings and the TURN server the account service assigns, as the standard
// WebRTC ICE server entries.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kestavon::account {

struct IceServer {
    std::vector<std::string> urls;
    std::optional<std::string> username;
    std::optional<std::string> credential;

    bool operator==(const IceServer&) const = default;
};

// From the service's /v1/turn reply: when it is an object whose "urls" is an
// array, the array's strings in order, and "username" and "credential" where
// they are strings; else none.
std::optional<IceServer> turn_entry(const nlohmann::json& reply);

// Whether a browser's RTCPeerConnection takes the entry instead of throwing:
// at least one URL, each (after the white space a URL parser strips) a stun
// or stuns URL of a host and optional port, or a turn or turns URL of the
// same with at most a transport of udp or tcp; beside every turn URL a
// username and a credential, neither empty.
bool accepted_by_peer_connection(const IceServer& server);

// The entry with only the URLs a peer connection takes (the form above; a
// turn or turns URL only beside a username and a credential), in their
// order; none when no URL is left. One bad URL thus costs that URL, not the
// server's other ones.
std::optional<IceServer> usable_part(IceServer server);

// The entries as a JSON array; in each, "username" and "credential" only
// where present, keys in the order urls, username, credential.
nlohmann::ordered_json ice_servers_json(const std::vector<IceServer>& servers);

}  // namespace kestavon::account

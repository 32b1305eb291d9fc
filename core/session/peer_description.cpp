/*
 * Merges the controller's own Hello with the vouched description, whose ID and name take
 * precedence. The log name is read from that same merged result, so the log and the access request
 * name the peer alike.
 */
#include "session/peer_description.h"

#include "identity/utf8.h"

namespace kestavon::session {

std::string shortened_peer_name(const std::string& name) {
    return std::string(identity::utf8_prefix(name, PEER_NAME_MAX_CHARS));
}

protocol::DeviceInfo requesting_peer(const protocol::Hello& hello,
                                     const std::optional<protocol::DeviceInfo>& vouched) {
    protocol::DeviceInfo peer;
    if (hello.has_device()) peer = hello.device();
    if (vouched) {
        // Who the peer is comes from the core; what it runs may come from it.
        if (vouched->has_id()) {
            *peer.mutable_id() = vouched->id();
        } else {
            // A vouched description without an ID must also erase the claimed one, or the peer's
            // own claim would pass as vouched for.
            peer.clear_id();
        }
        peer.set_name(vouched->name());
    }
    peer.set_name(shortened_peer_name(peer.name()));
    return peer;
}

bool peer_confirmed(const protocol::DeviceInfo& described, bool vouched,
                    const std::optional<identity::PublicKey>& recorded, const identity::PublicKey& key) {
    if (vouched) return true;
    return described.has_id() && recorded && *recorded == key;
}

std::string peer_log_name(const protocol::Hello& hello, const std::optional<protocol::DeviceInfo>& vouched) {
    if (!vouched && !hello.has_device()) return "?";
    return requesting_peer(hello, vouched).name();
}

}  // namespace kestavon::session

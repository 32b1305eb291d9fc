#pragma once
// The protocol version this device speaks, and the text of a mismatch.

#include <optional>
#include <string>

#include "protocol/messages.h"

namespace kestavon::protocol {

// Version 1.0, as every message of this program carries it.
Version own_version();

// True when a peer's announced version can talk to ours: present and major 1
// (the minor number is ignored).
bool is_compatible(const Version* peer);

// The peer speaks an incompatible protocol version.
struct VersionMismatch {
    Version own;
    std::optional<Version> peer;  // absent when the peer's message carried none

    // "Protokoll inkompatibel: dieses Gerät spricht 1.0, die Gegenstelle 2.3.
    // Bitte KESTAVON auf beiden Geräten aktualisieren."
    std::string message() const;
};

// "{major}.{minor}", e.g. "1.0".
std::string version_text(const Version& v);

// The DeviceInfo this program writes for itself: its ID when it has one, its
// name, its operating-system code, an empty os_version and its core version.
DeviceInfo own_device_info(std::optional<std::uint64_t> device_id, const std::string& name);

}  // namespace kestavon::protocol

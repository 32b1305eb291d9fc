/*
 * Builds the version and device details this program reports about itself, and judges and words a
 * peer's version.
 */
#include "protocol/version.h"

#include <fmt/format.h>

#include "protocol/constants.h"

namespace kestavon::protocol {

Version own_version() {
    Version v;
    v.set_major(PROTOCOL_MAJOR);
    v.set_minor(PROTOCOL_MINOR);
    return v;
}

bool is_compatible(const Version* peer) {
    return peer != nullptr && peer->major() == PROTOCOL_MAJOR;
}

std::string version_text(const Version& v) {
    return fmt::format("{}.{}", v.major(), v.minor());
}

// An absent peer is worded as "keine Version", so the optional is read only when it holds a value.
std::string VersionMismatch::message() const {
    return fmt::format(
        "Protokoll inkompatibel: dieses Gerät spricht {}, die Gegenstelle {}. Bitte KESTAVON auf beiden "
        "Geräten aktualisieren.",
        version_text(own), peer ? version_text(*peer) : std::string("keine Version"));
}

DeviceInfo own_device_info(std::optional<std::uint64_t> device_id, const std::string& name) {
    DeviceInfo info;
    // mutable_id() creates the submessage, so a missing ID stays unset while an ID of 0 still
    // counts as present.
    if (device_id) info.mutable_id()->set_value(*device_id);
    info.set_name(name);
    info.set_os(OWN_OS);
    info.set_core_version(std::string(CORE_VERSION));
    return info;
}

}  // namespace kestavon::protocol

#pragma once
// The service record a device announces on the LAN, and how the TXT entries of
// other devices' records are read back. Pure: no network traffic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/public_key.h"
#include "net/discovery/mdns_error.h"
#include "net/discovery/mdns_facility.h"
#include "runtime/result.h"

namespace kestavon::net {

inline constexpr std::string_view kLanServiceType = "_kestavon._udp.local.";
inline constexpr std::size_t kLanNameMaxChars = 64;
// One TXT string carries at most 255 bytes, the "name=" prefix included.
inline constexpr std::size_t kTxtStringMaxBytes = 255;
// What a browser shows for a record that carries no `name` entry.
inline constexpr std::string_view kLanDefaultName = "Gerät";

// What the core hands in for its own record.
struct LanAnnouncement {
    std::optional<std::uint64_t> device_id;  // none before registration
    std::string name;
    identity::PublicKey key{};
    std::int32_t os = 0;
    std::uint16_t port = 0;  // UDP port of the QUIC endpoint; 0 when unknown
};

// Builds the record: instance name from the first 8 key bytes, TXT entries
// v, id, key, name, os in that order. Fails only with InvalidRecord.
rt::Result<ServiceRecord, MdnsError> service_info(const LanAnnouncement& announcement);

// The device name as announced: its first 64 characters, then shortened on a
// character boundary until "name=" plus the name fits one TXT string. Bytes
// that are no valid UTF-8 count as one character each and are kept.
std::string announced_name(std::string_view name);

// The value of the first TXT entry whose key equals `key` without regard to
// ASCII case; an entry without "=" has an empty value. None when absent.
std::optional<std::string_view> txt_lookup(const std::vector<std::string>& txt, std::string_view key);

// The fields a browser reads from another device's record.
struct LanTxtFields {
    std::optional<identity::PublicKey> key;  // none: the record is to be ignored
    std::optional<std::uint64_t> id;         // none: missing, unreadable or no valid device ID
    std::string name;
    std::int32_t os = 0;
};

LanTxtFields read_lan_txt(const std::vector<std::string>& txt);

}  // namespace kestavon::net

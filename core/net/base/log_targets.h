#pragma once
// The log targets of LAN discovery.

namespace kestavon::net {

inline constexpr const char* kCoreLogTarget = "kestavon_core";
inline constexpr const char* kMdnsLogTarget = "kestavon_networking::mdns";

}  // namespace kestavon::net

#pragma once
// The label of the connection a session runs over. The connection layer
// carries its path as a protocol path value; sessions, the registry and the
// events convert it with connection_path_of, the one table (Unspecified and
// unknown values count as Direct).

#include <cstdint>
#include <string_view>

#include "net/base/connection_path.h"

namespace kestavon::session {

using ConnectionPath = net::ConnectionPath;
using net::connection_path_of;

// The text form of logs and texts: "Lan", "Direct", "P2p", "Relay".
std::string_view name(ConnectionPath path);
// The JSON form: "lan", "direct", "p2p", "relay".
std::string_view json_name(ConnectionPath path);

}  // namespace kestavon::session

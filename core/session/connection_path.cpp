/*
 * Turns a path into fixed text, for logs from the table here and for JSON from the one in net.
 */
#include "session/connection_path.h"

namespace kestavon::session {

std::string_view name(ConnectionPath path) {
    switch (path) {
        case ConnectionPath::Lan: return "Lan";
        case ConnectionPath::Direct: return "Direct";
        case ConnectionPath::P2p: return "P2p";
        case ConnectionPath::Relay: return "Relay";
    }
    // Reached only by a value outside the four enumerators.
    return "Direct";
}

std::string_view json_name(ConnectionPath path) {
    return net::to_string(path);
}

}  // namespace kestavon::session

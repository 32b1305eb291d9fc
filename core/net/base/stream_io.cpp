/*
 * Turns a StreamFailure into text in two forms: a German sentence for the user and a short form
 * that names the kind. Both switch on kind and read code just for Reset and Stopped, so a code set
 * alongside another kind does not show.
 */
#include "net/base/stream_io.h"

#include <fmt/format.h>

namespace kestavon::net {

std::string StreamFailure::read_description() const {
    switch (kind) {
        case Kind::Reset: return fmt::format("Stream von der Gegenstelle abgebrochen (Code {})", code);
        case Kind::Stopped: return fmt::format("Senden von der Gegenstelle gestoppt (Code {})", code);
        case Kind::ConnectionLost: return "Verbindung verloren";
        case Kind::ClosedStream: return "Stream bereits geschlossen";
        case Kind::UnorderedRead: return "geordnetes Lesen nach ungeordnetem";
        case Kind::ZeroRttRejected: return "0-RTT-Daten abgelehnt";
    }
    // Reached only when kind holds a value outside the enumerators, as each of those returns
    // above.
    return "Verbindung verloren";
}

std::string StreamFailure::write_description() const {
    return read_description();
}

std::string StreamFailure::structured() const {
    switch (kind) {
        case Kind::Reset: return fmt::format("Reset({})", code);
        case Kind::Stopped: return fmt::format("Stopped({})", code);
        // connection_error shows up in this form alone; read_description drops it.
        case Kind::ConnectionLost: return fmt::format("ConnectionLost({})", connection_error);
        case Kind::ClosedStream: return "ClosedStream";
        case Kind::UnorderedRead: return "IllegalOrderedRead";
        case Kind::ZeroRttRejected: return "ZeroRttRejected";
    }
    return "ConnectionLost";
}

}  // namespace kestavon::net

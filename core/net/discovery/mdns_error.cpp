/*
 * Turns an mDNS error into its German text, chosen by kind and followed by the stored detail;
 * Stopped has no detail and gives a fixed text.
 */
#include "net/discovery/mdns_error.h"

#include <fmt/format.h>

namespace kestavon::net {

std::string MdnsError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return fmt::format("mDNS-Dienst nicht erreichbar: {}", detail_);
        case Kind::Facility: return fmt::format("mDNS-Fehler: {}", detail_);
        case Kind::InvalidRecord: return fmt::format("mDNS-Eintrag ungültig: {}", detail_);
        case Kind::Timeout: return fmt::format("mDNS-Dienst antwortet nicht: {}", detail_);
        case Kind::Stopped: return "mDNS-Dienst beendet";
        case Kind::NotRegistered: return fmt::format("mDNS-Eintrag nicht angemeldet: {}", detail_);
    }
    // Reached only for a value outside the enumerators, where the function would otherwise end
    // without a return.
    return {};
}

}  // namespace kestavon::net

/*
 * Turns capture and input errors into the German text shown for them. Each message() switches on
 * the stored kind and adds the stored text or monitor index only where that kind carries one.
 */
#include <fmt/format.h>

#include "remote/capture_error.h"
#include "remote/input_error.h"

namespace kestavon::remote {

std::string CaptureError::message() const {
    switch (kind_) {
        case Kind::NotImplemented:
            return fmt::format("Bildschirmaufnahme auf dieser Plattform noch nicht implementiert: {}", text_);
        case Kind::PermissionDenied: return "Berechtigung zur Bildschirmaufnahme fehlt";
        case Kind::NoSuchMonitor: return fmt::format("Monitor {} nicht vorhanden", index_);
        case Kind::Failed: return fmt::format("Aufnahme fehlgeschlagen: {}", text_);
    }
    // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
    return {};
}

std::string InputError::message() const {
    switch (kind_) {
        case Kind::NotImplemented: return "Eingabe-Injektion auf dieser Plattform noch nicht implementiert";
        case Kind::PermissionDenied:
            return "Berechtigung für Eingabe-Injektion fehlt (macOS: Bedienungshilfen)";
        case Kind::Invalid: return fmt::format("Eingabe ungültig: {}", text_);
        case Kind::Unavailable: return fmt::format("Eingabe-Injektion nicht verfügbar: {}", text_);
    }
    // As for CaptureError, an empty text remains for a value outside the enumerators.
    return {};
}

}  // namespace kestavon::remote

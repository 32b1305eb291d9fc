/*
 * Gives each kind of exchange error a fixed German text, a string literal that stays valid after
 * the error object is gone.
 */
#include "security/pake_error.h"

namespace kestavon::security {

const char* PakeError::message() const {
    switch (kind_) {
        case Kind::BadLength: return "SPAKE2-Nachricht hat die falsche Länge";
        case Kind::BadSide: return "SPAKE2-Nachricht kommt von der falschen Seite";
        case Kind::BadPoint: return "SPAKE2-Nachricht enthält keinen gültigen Punkt";
    }
    return "";
}

}  // namespace kestavon::security

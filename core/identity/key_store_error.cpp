/*
 * Puts a German prefix for the error's kind before its text; text() itself stays without the
 * prefix.
 */
#include "identity/key_store_error.h"

#include <fmt/format.h>

namespace kestavon::identity {

std::string KeyStoreError::message() const {
    switch (kind_) {
        case Kind::Unavailable: return fmt::format("Schlüsselspeicher nicht verfügbar: {}", text_);
        case Kind::Access: return fmt::format("Schlüsselspeicher-Zugriff fehlgeschlagen: {}", text_);
    }
    return {};
}

}  // namespace kestavon::identity

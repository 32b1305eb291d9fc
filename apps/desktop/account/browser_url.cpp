/*
 * Checks length and prefix first, then walks the address by code point to refuse control
 * characters and double quotes.
 */
#include "account/browser_url.h"

#include "identity/utf8.h"

namespace kestavon::account {

bool is_openable_url(std::string_view url) {
    if (url.size() < 8 || url.size() > 2048 || !url.starts_with("https://")) return false;
    while (!url.empty()) {
        // Decoding matters: "À" is the bytes C3 80, and a bytewise test would take 80 for a
        // control character.
        const auto cp = identity::decode_utf8(url);
        if (cp.value <= 0x1F || cp.value == 0x22 || (cp.value >= 0x7F && cp.value <= 0x9F)) return false;
        url.remove_prefix(cp.length);
    }
    return true;
}

}  // namespace kestavon::account

/*
 * Decodes one code point at a time from a byte view. Validation and prefix cutting are loops over
 * that one decoder, each advancing by the length it returns. That length is at least 1, so both
 * loops end on any input.
 */
#include "identity/utf8.h"

namespace kestavon::identity {
namespace {

constexpr CodePoint kMalformed{0xFFFD, 1};

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

}  // namespace

CodePoint decode_utf8(std::string_view s) {
    const auto lead = static_cast<unsigned char>(s[0]);
    const std::size_t len = sequence_length(lead);
    if (len == 1) return {lead, 1};
    if (len == 0 || len > s.size()) return kMalformed;
    // The mask keeps the payload bits of the lead byte. For E2 82 AC, 0xE2 & (0x7F >> 3) gives
    // 0x2, and the two continuation bytes bring it to 0x20AC.
    char32_t value = lead & (0x7F >> len);
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return kMalformed;
        value = (value << 6) | (b & 0x3F);
    }
    // Indexed by sequence length: C0 80 decodes to 0 in two bytes, which is below 0x80 and so
    // overlong.
    constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[len] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kMalformed;
    return {value, len};
}

bool is_valid_utf8(std::string_view s) {
    while (!s.empty()) {
        const CodePoint cp = decode_utf8(s);
        // A literal U+FFFD is three bytes long; a malformed sequence takes one.
        if (cp.value == 0xFFFD && cp.length == 1) return false;
        s.remove_prefix(cp.length);
    }
    return true;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_chars) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < s.size() && chars < max_chars; ++chars) end += decode_utf8(s.substr(end)).length;
    return s.substr(0, end);
}

}  // namespace kestavon::identity

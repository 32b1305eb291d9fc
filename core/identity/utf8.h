#pragma once
// The little UTF-8 handling that entry names, device names and typed device
// IDs need.

#include <cstddef>
#include <string_view>

namespace kestavon::identity {

struct CodePoint {
    char32_t value;      // U+FFFD for a malformed sequence
    std::size_t length;  // bytes taken; a malformed sequence takes one byte
};

// The code point at the start of `s`, which must not be empty. Overlong forms,
// surrogates and values above U+10FFFF count as malformed.
CodePoint decode_utf8(std::string_view s);

bool is_valid_utf8(std::string_view s);

// The first `max_chars` characters of `s` (all of it when it is shorter),
// never ending inside a character. A malformed byte counts as one character.
std::string_view utf8_prefix(std::string_view s, std::size_t max_chars);

}  // namespace kestavon::identity

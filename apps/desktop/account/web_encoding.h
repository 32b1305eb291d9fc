#pragma once
// Text encodings by the rules web browsers follow for a reply body: the
// labels that name them, the byte-order mark that overrides the label, and
// decoders that turn every malformed sequence into U+FFFD instead of failing.
//
// UTF-8, UTF-16LE/BE, windows-1252 (which the labels "iso-8859-1",
// "latin1" and "us-ascii" also name), x-user-defined and the replacement
// encoding are decoded here; the other legacy encodings go through the C
// library's iconv converters of the same character sets.

#include <optional>
#include <string>
#include <string_view>

namespace kestavon::account {

struct WebEncoding;

// The encoding a label names (ASCII white space around it ignored, letters
// compared without case), or none for an unknown label.
const WebEncoding* encoding_for_label(std::string_view label);

// The encoding's canonical name ("UTF-8", "windows-1252", …).
std::string_view encoding_name(const WebEncoding& encoding);

// The encoding named "UTF-8".
const WebEncoding& utf8_encoding();

// Decodes `bytes` as UTF-8 text: a leading byte-order mark of UTF-8, UTF-16BE
// or UTF-16LE chooses that encoding (and is dropped); otherwise `fallback`.
std::string decode_text(std::string_view bytes, const WebEncoding& fallback);

}  // namespace kestavon::account

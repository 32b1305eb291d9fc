#pragma once
// The value of an account-service reply body: decoded by the charset of its
// Content-Type (a byte-order mark decides over it; no usable charset means
// UTF-8), then read as one JSON document.
//
// Self-contained (no runtime, no network) so that a fuzzer can drive it.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kestavon::account {

// Replies nested deeper than this are not read: writing such a value out
// again would recurse once per level.
inline constexpr std::size_t kMaxReplyDepth = 256;

// The value of the first "charset" parameter of a Content-Type value (quotes
// removed), or none.
std::optional<std::string> charset_parameter(std::string_view content_type);

// The body as UTF-8 text.
std::string reply_text(std::string_view body, std::optional<std::string_view> content_type);

// null for an empty text, for text that is not exactly one JSON document
// (white space around it allowed) and for one nested deeper than
// kMaxReplyDepth; otherwise the document, its objects ordered by key.
nlohmann::json reply_value(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace kestavon::account
